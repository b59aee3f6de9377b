// The webhook receiver: one JSON POST per event, firing and resolved, in
// order. Its body is its own, versioned here: members may be added within
// a version, never removed or changed, whatever the monitor's API does
// with its own alert objects.
#ifndef VELKOR_MONITOR_WEBHOOK_H
#define VELKOR_MONITOR_WEBHOOK_H

#include <string>

#include "alerts/notify.h"
#include "records.h"

namespace velkor::monitor {

// The version of the webhook's JSON body.
constexpr int kWebhookVersion = 1;

// One firing or resolved event, as a webhook receives it.
std::string webhook_body(const alert &a, const std::string &monitor, const std::string &version);

// The kind's row in receiver_kinds().
receiver_kind webhook_kind();

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_WEBHOOK_H
