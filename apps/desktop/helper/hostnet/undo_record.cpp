/*
 * Keeps an append-only file of the commands that undo host changes, so a later process can reverse
 * what a killed one left. Change writes an "undo" line before each change, and UndoAll and
 * UndoSome write a "done" line as each command runs, mirroring the in-memory outstanding_ list.
 * The file is removed once that list is empty. At start UndoLeftovers replays the file through
 * ParseUndoRecord, which folds each "done" into the earliest equal "undo", and runs only what the
 * caller's rebuild returns, newest first.
 */
#include "apps/desktop/helper/hostnet/undo_record.h"

#include <algorithm>
#include <optional>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/text.h"

namespace orvane::helper {
namespace {

// Escaping tab and newline keeps each field free of both separators, so splitting on them cannot
// cut a field apart; UndoRecordLine writes the verb unescaped.
void appendField(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// Strict inverse of appendField: any other escape, such as "x\q", or a lone backslash at the end
// gives nullopt, so the whole line counts as unreadable rather than guessed at.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// "verb", then the command; nullopt for anything else.
std::optional<std::pair<std::string, UndoCommand>> parseLine(std::string_view line) {
  std::vector<std::string> fields;
  // The last field runs to the end of the line; "undo\t" yields "undo" and "", and is then refused
  // for its empty tool.
  while (true) {
    const size_t tab = line.find('\t');
    std::optional<std::string> field = unescape(line.substr(0, tab));
    if (!field) return std::nullopt;
    fields.push_back(std::move(*field));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (fields.size() < 2 || (fields[0] != "undo" && fields[0] != "done") || fields[1].empty()) {
    return std::nullopt;
  }
  UndoCommand c{fields[1], std::vector<std::string>(fields.begin() + 2, fields.end())};
  return std::make_pair(fields[0], std::move(c));
}

// Only the first equal entry goes, so a command added twice and settled once stays outstanding
// once; a "done" with no earlier match changes nothing.
void settle(std::vector<UndoCommand>& outstanding, const UndoCommand& c) {
  const auto it = std::find(outstanding.begin(), outstanding.end(), c);
  if (it != outstanding.end()) outstanding.erase(it);
}

}  // namespace

std::string UndoRecordLine(std::string_view verb, const UndoCommand& c) {
  std::string line(verb);
  line += '\t';
  appendField(line, c.tool);
  for (const std::string& arg : c.args) {
    line += '\t';
    appendField(line, arg);
  }
  line += '\n';
  return line;
}

ParsedUndoRecord ParseUndoRecord(std::string_view text) {
  ParsedUndoRecord out;
  while (true) {
    const size_t nl = text.find('\n');
    // Text after the last newline is dropped, and with it all input that holds no newline; empty
    // text gives an empty result.
    if (nl == std::string_view::npos) break;  // cut short: its write failed
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::optional<std::pair<std::string, UndoCommand>> entry = parseLine(line);
    if (!entry) {
      out.unreadable.emplace_back(line);
    } else if (entry->first == "undo") {
      out.outstanding.push_back(std::move(entry->second));
    } else {
      settle(out.outstanding, entry->second);
    }
  }
  return out;
}

void UndoRecord::append(std::string_view verb, const UndoCommand& c) {
  AppendFile file;
  base::Error err = file.Open(path_);
  // Errors are only logged, so Change still makes the change when nothing can be written.
  if (!err) err = file.Write(UndoRecordLine(verb, c));
  if (err) log_.Printf("undo record: %v", err);
}

bool UndoRecord::Change(const UndoCommand& undo, const std::function<bool()>& make) {
  // Written before make runs, so a kill during the change still leaves its undo on disk.
  append("undo", undo);
  if (make()) {
    outstanding_.push_back(undo);
    return true;
  }
  // With nothing else outstanding the file holds only settled entries and this failed one, so
  // removing it loses nothing.
  if (outstanding_.empty()) {
    (void)RemoveFile(path_);
  } else {
    append("done", undo);
  }
  return false;
}

void UndoRecord::UndoAll(const Runner& run) {
  // Settled one by one: a kill halfway leaves only the rest outstanding.
  for (const UndoCommand& c : outstanding_) {
    run(c);
    // Marked done whether or not the command succeeded, since Runner reports nothing back.
    append("done", c);
  }
  outstanding_.clear();
  (void)RemoveFile(path_);
}

void UndoRecord::UndoSome(const std::function<bool(const UndoCommand&)>& which,
                          const Runner& run) {
  std::vector<UndoCommand> kept;
  for (UndoCommand& c : outstanding_) {
    if (!which(c)) {
      kept.push_back(std::move(c));
      continue;
    }
    run(c);
    append("done", c);
  }
  outstanding_ = std::move(kept);
  if (outstanding_.empty()) (void)RemoveFile(path_);
}

void UndoRecord::UndoLeftovers(const Rebuild& rebuild, const Runner& run) {
  if (!fileExists(path_)) return;
  base::Result<std::string> text = ReadFile(path_);
  if (!text.ok()) {
    // Not ours as written: this process starts a record of its own.
    log_.Printf("undo record: %v", text.error());
    (void)RemoveFile(path_);
    return;
  }
  const ParsedUndoRecord left = ParseUndoRecord(*text);
  size_t refused = 0;
  auto refuse = [&](std::string_view what, std::string_view line) {
    if (++refused <= MaxLoggedRefusals) log_.Printf("undo record: %s %s", what, QuoteShort(line));
  };
  for (const std::string& line : left.unreadable) refuse("unreadable line", line);
  // Newest first, so later changes are reversed before the ones they were made on top of.
  for (auto it = left.outstanding.rbegin(); it != left.outstanding.rend(); ++it) {
    const std::optional<UndoCommand> removal = rebuild(*it);
    if (!removal) {
      // The command as the file holds it, without "undo" and the newline.
      const std::string line = UndoRecordLine("undo", *it);
      // Drops the five characters of "undo\t" and the final newline: "undo\tip\tx\n" logs as
      // "ip\tx".
      refuse("not a route removal, not run:", std::string_view(line).substr(5, line.size() - 6));
      continue;
    }
    log_.Printf("undo left by an earlier run: %s %v", removal->tool, removal->args);
    run(*removal);
  }
  if (refused > MaxLoggedRefusals) {
    log_.Printf("undo record: %d more refused lines not shown", refused - MaxLoggedRefusals);
  }
  (void)RemoveFile(path_);
}

}  // namespace orvane::helper
