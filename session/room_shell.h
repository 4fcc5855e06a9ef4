// What the room session asks of the window that shows it: boxes, the transcript's lines, the
// input line, the notice. The session calls these on its own thread (the window's), never from
// the worker. The main window is one such shell; the session's tests have one that records.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line_list.h"
#include "line_placement.h"
#include "room_look.h"
#include "room_text.h"
#include "send_ticket.h"

namespace velodi::session {

class RoomShell {
 public:
  virtual ~RoomShell() = default;

  // Runs handler and shows the error it raises in the error box; answers whether it ran
  // through without one.
  virtual bool guarded(const std::function<void()>& handler) = 0;
  // The message box with text; the error box with text.
  virtual void message(const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
  // After a close whose leave failed again with error: whether the user wants to close anyway.
  virtual bool close_without_leaving(const std::string& error) = 0;
  // Opens the settings dialog (its OK comes back as RoomSession::follow_settings()).
  virtual void ask_settings() = 0;

  // The lines the transcript shows, and its serial of them (changed by every change of them).
  struct Shown {
    LineList lines;
    std::uint64_t serial = 0;
  };
  virtual Shown shown() const = 0;
  // Shows lines, in the room's encoding; placed, when given, is where the lines shown stand in
  // them. Answers the lines the transcript no longer holds, whose storage the session reuses.
  virtual LineList show_lines(LineList lines, TextEncoding room, const LinePlacement* placed) = 0;
  // Shows what the session's look at the room found (the notice).
  virtual void show_finding(const RoomFinding& finding) = 0;
  // The handle name a send wrote with, for the marked lines.
  virtual void handle_name_is(const std::string& name) = 0;
  // A line this copy wrote into the chat file (it comes back at the next load).
  virtual void wrote(std::string line) = 0;

  // The input line's text as typed, and as it is sent (one line, UTF-8).
  struct Typed {
    QString text;
    std::string line;
  };
  virtual Typed typed() const = 0;
  // A send of typed went through: its text leaves the input line (when that still starts with
  // it), and the transcript goes to its top, where the line sent stands.
  virtual void sent(const QString& typed) = 0;
  // The input line takes no keys while busy (a send under way or waiting, the leave); leaving,
  // it says so and the window shows it is busy.
  virtual void show_busy(bool busy, bool leaving) = 0;
  // A send went to the worker with ticket (the stall watch may give it up), or came back.
  virtual void send_started(std::shared_ptr<SendTicket> ticket) = 0;
  virtual void send_ended() = 0;
};

}  // namespace velodi::session
