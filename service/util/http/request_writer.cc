/*
 * Builds the request head in one string, asking FindLine before each standard field whether a
 * caller line takes it over. A suppressing line such as "Accept:" counts as found, so the default
 * is left out, and the line itself is dropped when the caller's lines are copied. `target` is read
 * unconditionally and must not be null.
 */
#include "service/util/http/request_writer.h"

#include "service/util/text/text.h"

namespace fennick::http {
namespace {

// The field name of a caller line: up to ":" or a final ";".
std::string_view LineName(std::string_view line) {
  const auto colon = line.find(':');
  // The colon is looked for first, so "X-Note: a;" is an ordinary field and its final ";" belongs
  // to the value.
  if (colon != std::string_view::npos) return text::Trim(line.substr(0, colon), " \t");
  if (line.ends_with(';')) return text::Trim(line.substr(0, line.size() - 1), " \t");
  return line;
}

// "Name:" followed by nothing but blanks: keeps a field out instead of sending it.
bool Suppresses(std::string_view line) {
  const auto colon = line.find(':');
  return colon != std::string_view::npos && text::Trim(line.substr(colon + 1), " \t").empty();
}

bool IsEmptyValue(std::string_view line) {
  return line.find(':') == std::string_view::npos && line.ends_with(';');
}

// Returns the first match as a pointer into the caller's vector, or null when there is none.
const std::string* FindLine(const std::vector<std::string>* lines, std::string_view name) {
  if (lines == nullptr) return nullptr;
  for (const auto& line : *lines) {
    if (text::EqualFold(LineName(line), name)) return &line;
  }
  return nullptr;
}

void AppendLine(std::string_view line, std::string* out) {
  // "X-Empty;" goes out as "X-Empty:".
  if (IsEmptyValue(line)) {
    out->append(line.substr(0, line.size() - 1));
    out->append(":\r\n");
  } else {
    out->append(line);
    out->append("\r\n");
  }
}

}  // namespace

void WriteRequestHead(const RequestHead& head, std::string* out) {
  out->clear();
  out->append(head.method);
  out->push_back(' ');
  out->append(head.target->path);
  out->append(" HTTP/1.1\r\n");
  if (const std::string* host = FindLine(head.lines, "Host")) {
    if (!Suppresses(*host)) AppendLine(*host, out);
  } else {
    out->append("Host: ");
    out->append(head.target->authority);
    out->append("\r\n");
  }
  if (!head.user_agent.empty() && FindLine(head.lines, "User-Agent") == nullptr) {
    out->append("User-Agent: ");
    out->append(head.user_agent);
    out->append("\r\n");
  }
  if (FindLine(head.lines, "Accept") == nullptr) out->append("Accept: */*\r\n");
  if (head.lines != nullptr) {
    for (const auto& line : *head.lines) {
      // Host was settled above, so further Host lines are skipped too.
      if (Suppresses(line) || text::EqualFold(LineName(line), "Host")) continue;
      AppendLine(line, out);
    }
  }
  // A size of 0 is still a body and sends "Content-Length: 0".
  if (head.body_size >= 0) {
    if (FindLine(head.lines, "Content-Length") == nullptr) {
      out->append("Content-Length: ");
      out->append(std::to_string(head.body_size));
      out->append("\r\n");
    }
    if (FindLine(head.lines, "Content-Type") == nullptr) {
      out->append("Content-Type: application/x-www-form-urlencoded\r\n");
    }
  }
  out->append("\r\n");
}

}  // namespace fennick::http
