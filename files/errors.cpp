/*
 * Builds each error's user-visible message once, at construction, and hands it to the FileError
 * base. Only the open and create errors pass on an obstacle; the others keep the default.
 */
#include "errors.h"

namespace velodi {

namespace {
// Copies all three views into a new string, so temporaries such as the std::to_string result below
// may be passed.
std::string concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}
}  // namespace

EFOpenError::EFOpenError(std::string_view path, Obstacle obstacle)
    : FileError(concat("ファイル ", path, " は開けません"), obstacle) {}

EFCreateError::EFCreateError(std::string_view path, Obstacle obstacle)
    : FileError(concat("ファイル ", path, " を作成できません"), obstacle) {}

EWriteError::EWriteError(bool disk_full) : FileError("ストリームへの書き込みエラー"), disk_full_(disk_full) {}

EStringListError::EStringListError(long long index)
    : FileError(concat("リストのインデックスが範囲を超えています (", std::to_string(index), ")")) {}

EConvertError::EConvertError(std::string_view text) : FileError(concat("'", text, "' は整数ではありません")) {}

EEncodingError::EEncodingError(std::string_view character)
    : FileError(concat("この文字はチャットファイルの文字コードでは書けません: ", character, "")) {}

}  // namespace velodi
