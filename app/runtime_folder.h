// The user's runtime folder (XDG_RUNTIME_DIR), where a session has none.
//
// A login through a login manager gives every process of the session XDG_RUNTIME_DIR; one
// without (su, ssh -X, an X server started by hand) gives none, and Qt, which looks in it for a
// Wayland display as it starts, then falls back to a folder of the user's own in the temporary
// folder and prints "QStandardPaths: XDG_RUNTIME_DIR not set" at every start. The program takes
// that same folder itself, before Qt starts.
#pragma once

namespace velodi {

// When XDG_RUNTIME_DIR is unset or empty: makes TMPDIR (or /tmp) + "/runtime-" + the user's
// name, mode 0700, where it is not there, and sets XDG_RUNTIME_DIR to it when it is a folder
// (not a link) of this user's alone, as Qt's fallback would take it. A folder there that is not
// is left alone, so that Qt says what is wrong with it. Raises nothing.
void settle_runtime_folder();

}  // namespace velodi
