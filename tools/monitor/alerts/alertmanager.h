// The Alertmanager receiver: API v2's POST /api/v2/alerts with the whole
// of what fires, and what resolved since it last heard, whenever that
// changes and again each kResendEvery.
#ifndef VELKOR_MONITOR_ALERTMANAGER_H
#define VELKOR_MONITOR_ALERTMANAGER_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "alerts/notify.h"
#include "records.h"

namespace velkor::monitor {

// Alertmanager re-hears each firing alert this often, and takes it for
// resolved if four of these pass without one (so that a monitor that died
// does not leave an alert firing for ever).
constexpr std::chrono::seconds kResendEvery{60};

// POST /api/v2/alerts' body: every alert with its labels (alertname,
// target, kind, rule, monitor), annotations, startsAt and endsAt.
std::string alertmanager_body(const std::vector<alert> &alerts, const std::string &monitor,
                              std::int64_t now_ms);

// The kind's row in receiver_kinds().
receiver_kind alertmanager_kind();

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_ALERTMANAGER_H
