#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace thalonlite::admin {

// Tables for people, from the "data" of an admin reply. Each ends with a line feed; an
// empty list gives a line that says so.
std::string JobsTable(const nlohmann::ordered_json& jobs);
std::string HostsTable(const nlohmann::ordered_json& hosts);
std::string EventsTable(const nlohmann::ordered_json& events);
std::string CvesTable(const nlohmann::ordered_json& cves);

// Columns padded to their widest cell, two blanks apart; the last column is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// One line of at most `width` characters: line breaks shown as " | ", other control
// characters escaped (Printable), the rest cut with "...".
std::string OneLine(const std::string& text, size_t width);

}  // namespace thalonlite::admin
