// The host changes a plan has made and not yet undone, kept in a file of the
// runtime directory, so that what a helper killed while up left on the host
// is undone by the next helper at its start.
//
// Before a plan changes the host it writes the exact command that undoes the
// change (tool and arguments); once that command has run, or the change
// failed and so was never made, the entry is marked done. When nothing is
// outstanding the file is removed, so a file that exists at start was left
// by a process that did not end its run.
//
// File: one line per event, fields separated by a tab:
//   undo <tool> <arg>...   written before the change is made
//   done <tool> <arg>...   the earliest outstanding equal "undo" is settled
// In fields, backslash, tab, newline and carriage return are written as
// \\ \t \n \r. Each line goes out in a single append, so a process killed
// at any moment leaves whole lines; the file is never rewritten in place,
// which a kill between truncating and writing would empty. A last line
// without its newline was cut short by a failed write and is ignored. The
// file is created owner-only and never read or written through a link
// (files.h).
//
// The file lies in a directory its caller owns, so what it holds at start
// is outside input: it is read only when it is a regular file of at most
// MaxReadBytes (anything else is logged and removed, so this process keeps
// a record of its own), and each outstanding entry runs only when the plan
// rebuilds it from checked fields into one of its own removals. Everything
// else is logged as refused, escaped and cut short, at most
// MaxLoggedRefusals lines of it.
//
// A line that cannot be written is logged and the change is made all the
// same: a tunnel without its routes would send the user's traffic around
// it, and the run's own cleanup still undoes the change; only a crash before
// that cleanup would leave it.
//
// Thread-safety: one thread at a time. Borrows the log.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {

struct UndoCommand {
  std::string tool;  // the plan's short name for it ("ip", "route", "netsh")
  std::vector<std::string> args;

  bool operator==(const UndoCommand&) const = default;
};

// One record line ("undo" or "done", then the command), with its newline.
[[nodiscard]] std::string UndoRecordLine(std::string_view verb, const UndoCommand& c);

// What a record file holds: the commands still outstanding, in the order
// recorded, and the lines that could not be read.
struct ParsedUndoRecord {
  std::vector<UndoCommand> outstanding;
  std::vector<std::string> unreadable;
};
[[nodiscard]] ParsedUndoRecord ParseUndoRecord(std::string_view text);

// Refused or unreadable entries logged one by one at a start; the rest
// are only counted.
inline constexpr size_t MaxLoggedRefusals = 16;

class UndoRecord {
 public:
  using Runner = std::function<void(const UndoCommand&)>;
  // The plan's own removal that a recorded entry reads as, built anew from
  // its checked fields; nullopt when it is none.
  using Rebuild = std::function<std::optional<UndoCommand>(const UndoCommand&)>;

  UndoRecord(std::string path, ControllerLog& log) : path_(std::move(path)), log_(log) {}
  UndoRecord(const UndoRecord&) = delete;
  UndoRecord& operator=(const UndoRecord&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Records `undo`, then calls `make`, which makes the change and says
  // whether it did. True when the change was made.
  bool Change(const UndoCommand& undo, const std::function<bool()>& make);

  // Runs every outstanding undo command, in the order recorded, and removes
  // the file.
  void UndoAll(const Runner& run);

  // Runs the outstanding undo commands that `which` picks, in the order
  // recorded, and settles them; the rest stay outstanding.
  void UndoSome(const std::function<bool(const UndoCommand&)>& which, const Runner& run);

  // Call once at start, before any Change: runs what the file holds
  // outstanding from an earlier process, newest first, each as `rebuild`
  // makes it and logged, refusing what it does not rebuild; then removes
  // the file.
  void UndoLeftovers(const Rebuild& rebuild, const Runner& run);

 private:
  void append(std::string_view verb, const UndoCommand& c);

  const std::string path_;
  ControllerLog& log_;
  std::vector<UndoCommand> outstanding_;
};

}  // namespace orvane::helper
