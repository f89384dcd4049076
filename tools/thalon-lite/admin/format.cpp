/*
 * Renders the data of admin replies as aligned plain text. The list functions turn each JSON row
 * into string cells, mostly through Str, and pass them with a header row to Table, which measures
 * and pads the columns. Longer free text goes through OneLine first, so that it stays on one line.
 * Widths are counted in UTF-8 characters rather than bytes, both for padding and for cutting.
 */
#include "admin/format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text.hpp"

namespace thalonlite::admin {
namespace {

using json = nlohmann::ordered_json;

// A cell's text: what the server sent may hold anything, so it is shown escaped.
std::string Str(const json& j, const char* name) {
  auto it = j.find(name);
  // Missing, null and empty all show as "-", so a cell does not tell them apart.
  if (it == j.end() || it->is_null()) return "-";
  if (it->is_string())
    return it->get<std::string>().empty() ? "-" : Printable(it->get<std::string>());
  return Printable(it->dump(-1, ' ', false, json::error_handler_t::replace));
}

// Cells are shown as the terminal counts them: one column per UTF-8 character.
size_t Width(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string OneLine(const std::string& text, size_t width) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A final line feed adds no separator, because start then equals the size and the loop ends:
    // "a\r\nb\n" becomes "a | b".
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (start > 0) out += " | ";
    out += Printable(line);
    start = end + 1;
  }
  if (Width(out) <= width) return out;
  size_t n = 0, cut = 0;
  for (; cut < out.size(); ++cut) {
    // Needs a width of at least 3, since the subtraction is unsigned. With width 10 and twelve
    // ASCII characters, n reaches 8 at index 7, so seven characters and "..." remain. The loop
    // stops only on a byte that starts a character, so none is split.
    if ((static_cast<unsigned char>(out[cut]) & 0xC0) != 0x80 && ++n > width - 3) break;
  }
  return out.substr(0, cut) + "...";
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& r : rows) {
    // Rows may differ in length; widths grows to the longest one.
    if (widths.size() < r.size()) widths.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], Width(r[i]));
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // In a column of width 5, the cell "ab" gets 5 - 2 + 2 = 5 blanks. The subtraction cannot go
      // below zero, because widths holds the maximum over these same rows.
      if (i + 1 < r.size()) line += std::string(widths[i] - Width(r[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string JobsTable(const json& jobs) {
  if (jobs.empty()) return "no jobs\n";
  std::vector<std::vector<std::string>> rows{
      {"ID", "HOST", "PACKAGE", "FUNCTION", "STATE", "SUCCESS", "SENT", "TIME", "LOG"}};
  for (const auto& j : jobs) {
    std::string success = "-";
    // JobJson sends null until the result has arrived, which leaves the "-" in place.
    if (j.contains("success") && j["success"].is_boolean()) {
      success = j["success"].get<bool>() ? "yes" : "no";
    }
    std::string log = j.contains("log") && j["log"].is_string() ? j["log"].get<std::string>() : "";
    // For a failed job a non-empty error text takes the place of the log in the LOG column.
    if (success == "no" && j.contains("err") && j["err"].is_string() &&
        !j["err"].get<std::string>().empty()) {
      log = j["err"].get<std::string>();
    }
    // A job sent three times shows its send time followed by "(3x)"; a count of 0 or 1 adds
    // nothing.
    const std::string sent = j.value("send_count", 0) > 1
                                 ? fmt::format("{} ({}x)", Str(j, "sent"), j.value("send_count", 0))
                                 : Str(j, "sent");
    rows.push_back({Str(j, "id"), Str(j, "host"), Str(j, "package"), Str(j, "function"),
                    Str(j, "state"), success, sent, Str(j, "time"),
                    log.empty() ? "-" : OneLine(log, 60)});
  }
  return Table(rows);
}

std::string HostsTable(const json& hosts) {
  if (hosts.empty()) return "no hosts\n";
  std::vector<std::vector<std::string>> rows{
      {"HOST", "NAME", "ADDRESS", "OS", "CPUS", "MEMORY", "LAST PING", "STATE"}};
  for (const auto& h : hosts) {
    // HostJson sends the device members even when no device report has arrived, so this time
    // decides whether they are shown or replaced by "-".
    const bool reported = h.contains("device_updated") && !h["device_updated"].is_null();
    std::string os = "-";
    if (reported) {
      os = fmt::format("{} {} ({})", Str(h, "platform"), Str(h, "platform_version"),
                       Str(h, "kernel_version"));
    }
    rows.push_back({Str(h, "uuid"), reported ? Str(h, "hostname") : "-",
                    reported ? Str(h, "local_ip") : "-", os, reported ? Str(h, "cpus") : "-",
                    reported ? Str(h, "total_memory") + " GiB" : "-", Str(h, "last_ping"),
                    h.value("decommissioned", false) ? "decommissioned" : "active"});
  }
  return Table(rows);
}

std::string EventsTable(const json& events) {
  if (events.empty()) return "no events\n";
  std::vector<std::vector<std::string>> rows{
      {"ID", "HOST", "RECEIVED", "TYPE", "SOURCE", "CREATED", "REFERENCE", "INFO"}};
  for (const auto& e : events) {
    std::string info = "-";
    if (e.contains("event") && e["event"].is_object()) {
      const json* i = nullptr;
      // Keys are compared in lower case, so "Info" and "INFO" both match, and the last match wins.
      // The pointer stays valid because events is not changed here.
      for (auto it = e["event"].begin(); it != e["event"].end(); ++it) {
        std::string k = it.key();
        std::transform(k.begin(), k.end(), k.begin(), ::tolower);
        if (k == "info") i = &it.value();
      }
      if (i != nullptr && !i->is_null()) {
        info = OneLine(i->dump(-1, ' ', false, json::error_handler_t::replace), 50);
      }
    }
    rows.push_back({Str(e, "id"), Str(e, "host"), Str(e, "received"), Str(e, "type"),
                    Str(e, "source"), Str(e, "created"), Str(e, "reference"), info});
  }
  return Table(rows);
}

std::string CvesTable(const json& cves) {
  if (cves.empty()) return "no CVE reports\n";
  std::vector<std::vector<std::string>> rows{{"ID", "HOST", "RECEIVED", "BYTES", "REPORT"}};
  for (const auto& c : cves) {
    // BYTES is the length of the whole report, whatever OneLine cuts from the REPORT column.
    rows.push_back({Str(c, "id"), Str(c, "host"), Str(c, "received"), Str(c, "size"),
                    c.contains("report") && c["report"].is_string()
                        ? OneLine(c["report"].get<std::string>(), 60)
                        : "-"});
  }
  return Table(rows);
}

}  // namespace thalonlite::admin
