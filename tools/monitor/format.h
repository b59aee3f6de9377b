// Stored results as text: the line the monitor logs for each run, and what
// `velkor history` and /api/results show (a table for people, CSV and JSON
// for programs).
#ifndef VELKOR_MONITOR_FORMAT_H
#define VELKOR_MONITOR_FORMAT_H

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace velkor::monitor {

// The line the monitor logs for a stored result, after its "velkor monitor: ".
std::string log_line(const result_row &r);

std::string history_table(const std::vector<result_row> &rows);
std::string history_csv(const std::vector<result_row> &rows);
// The same, a line at a time: its header line, then a line a result.
std::string history_csv_header();
std::string history_csv_row(const result_row &r);
std::string history_json(const std::vector<result_row> &rows);

// One result as a JSON object, as history_json lists them.
void append_row_json(std::string &out, const result_row &r);

// history_json's text read back; nullopt for anything else.
std::optional<std::vector<result_row>> rows_from_json(const std::string &text);

// One alert as a JSON object: as /api/alerts lists it (with its last
// delivery) and as a webhook receives it (without).
void append_alert_json(std::string &out, const alert &a, bool with_delivery);
// A list of them; and the list of /api/alerts' body ({"alerts":[...],
// ...}) read back, nullopt for anything else.
std::string alerts_json(const std::vector<alert> &alerts);
std::optional<std::vector<alert>> alerts_from_json(const std::string &text);
// For people: firing ones first, each with its rule, target and summary.
std::string alerts_table(const std::vector<alert> &alerts);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_FORMAT_H
