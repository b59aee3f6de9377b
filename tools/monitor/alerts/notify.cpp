/*
 * Delivers alerts to the configured receivers, with one worker thread for each. notify() and
 * resume() hand alerts to a worker's delivery, whose policy decides what to send and when; the
 * worker takes a message, posts it with libcurl and settles the outcome, which either reports the
 * alerts as delivered or sets a growing delay before the next try. The worker's mutex guards the
 * delivery's changing state but is let go during the post. Clock and transport come in through
 * delivery_world, so the scheduling itself does not depend on the network.
 */
#include "alerts/notify.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "clock.h"
#include "curl_owners.h"
#include "alerts/alertmanager.h"
#include "json.h"
#include "alerts/webhook.h"

namespace velkor::monitor {

namespace {

using clock_type = std::chrono::steady_clock;

using common::curl_text;

curl_text part_of(CURLU *u, CURLUPart which) {
  char *p = nullptr;
  // A part the URL does not have comes back as an error, and so as null here; with no flags set, a
  // port that was not written out counts as absent too.
  if (curl_url_get(u, which, &p, 0) != CURLUE_OK) return nullptr;
  return curl_text(p);
}

// "https://hooks.example.com:8443", and whether a path or query followed.
std::optional<std::string> origin_of(const std::string &url, bool *more) {
  common::curl_url_handle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  curl_text scheme = part_of(u.get(), CURLUPART_SCHEME);
  curl_text host = part_of(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  // Only scheme, host and port are copied, so a user name, password or path in the URL does not
  // reach the names written to the log.
  std::string out = std::string(scheme.get()) + "://" + host.get();
  if (curl_text port = part_of(u.get(), CURLUPART_PORT)) out += std::string(":") + port.get();
  curl_text path = part_of(u.get(), CURLUPART_PATH);
  curl_text query = part_of(u.get(), CURLUPART_QUERY);
  *more = (path && std::string(path.get()) != "/") || query;
  return out;
}

// 64-bit FNV-1a: a fingerprint, not a secret's keeper.
std::string fingerprint(const std::string &text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Sixteen hex digits, padded with zeros, and the terminator.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// A nonzero return makes libcurl abort the transfer, so a shutdown need not wait for the request's
// full timeout.
int stop_check(void *stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool> *>(stopping)->load() ? 1 : 0;
}

// One POST of a JSON body; the reason it failed, or nullopt.
std::optional<std::string> post_json(const receiver_config &r, const std::string &url,
                                     const std::string &body, const std::string &version,
                                     const std::atomic<bool> &stopping) {
  common::curl_easy c(curl_easy_init());
  if (!c) return "out of memory";
  common::curl_headers headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!r.token.empty()) {
    const std::string bearer = "Authorization: Bearer " + r.token;
    // The list is released before it is extended: append returns its head, and reset() would
    // otherwise free the list it is being given.
    headers.reset(curl_slist_append(headers.release(), bearer.c_str()));
  }
  const std::string agent = "velkor-monitor/" + version;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  r.tls.apply(c.get());
  // Several threads may be posting at once, so libcurl must not use signals for its timeouts.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only the pointer, so body has to outlive the perform call.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, common::discard_body);
  // Progress callbacks are off by default, and without this stop_check would not be called.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, stop_check);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(&stopping));
  const CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not turned on here, so a 302 counts as a failure, "HTTP 302".
  if (status < 200 || status > 299) return "HTTP " + std::to_string(status);
  return std::nullopt;
}

}  // namespace

std::string receiver_name(const receiver_config &r) {
  bool more = false;
  std::optional<std::string> origin = origin_of(r.url, &more);
  return std::string(r.kind->name) + " " + (origin ? *origin : "(unreadable URL)") +
         (more ? "/..." : "");
}

// Two URLs that differ only in their path share a name, and the fingerprint of the full URL tells
// them apart. Deliveries are recorded under this key, so a change to its format makes a known
// receiver look new.
std::string receiver_key(const receiver_config &r) {
  return receiver_name(r) + " #" + fingerprint(r.url);
}

// The scheme test is case-sensitive, and the URL is checked before the kind rewrites it. The
// result points at kind, which must therefore outlive it, as the entries of receiver_kinds() do.
std::optional<receiver_config> receiver_from(const receiver_kind &kind, const std::string &url,
                                             std::string *why) {
  bool more = false;
  const std::string flag = std::string("--") + kind.name;
  if ((url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) || !origin_of(url, &more)) {
    *why = flag + " takes an http:// or https:// URL";
    return std::nullopt;
  }
  receiver_config r;
  r.kind = &kind;
  r.url = kind.url_of(url);
  return r;
}

std::chrono::milliseconds retry_delay(int n) {
  // The first failure waits 1 s, the second 2 s and the ninth 256 s; from the tenth on, 512 s is
  // cut to 300 s. The clamp also keeps the shift in range for any n.
  const int doublings = std::clamp(n - 1, 0, 9);
  return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000LL << doublings),
                                             std::chrono::minutes(5));
}

delivery_world real_world(const std::string &version) {
  return {[version](const receiver_config &r, const std::string &url, const std::string &body,
                    const std::atomic<bool> &stopping) {
            return post_json(r, url, body, version, stopping);
          },
          [] { return clock_type::now(); }};
}

std::unique_ptr<receiver_policy> policy_for(const receiver_config &r, std::string monitor,
                                            std::string version, delivery_world::time_point now) {
  return r.kind->policy(r, std::move(monitor), std::move(version), now);
}

const std::vector<receiver_kind> &receiver_kinds() {
  // Built once on first use and never changed, so pointers to its entries stay valid.
  static const std::vector<receiver_kind> kinds = {alertmanager_kind(), webhook_kind()};
  return kinds;
}

const receiver_kind *receiver_kind_named(std::string_view name) {
  for (const receiver_kind &k : receiver_kinds()) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// w is moved into world, so the later initialisers must ask world for the time. retry_at_ starts
// at now, which leaves the first attempt free to go at once.
delivery::delivery(const receiver_config &r, delivery_hooks told, std::string monitor,
                   std::string version, delivery_world w)
    : config(r), name(receiver_name(r)), key(receiver_key(r)), world(std::move(w)),
      told_(std::move(told)),
      policy_(policy_for(r, std::move(monitor), std::move(version), world.now())),
      retry_at_(world.now()) {}

void delivery::add(const alert &a) {
  // A notice dropped by the policy is reported through the same hook as a failed post.
  policy_->add(a, [&](const std::string &why) { told_.failed(name + ": " + why); });
}

bool delivery::due() const {
  const time_point now = world.now();
  return now >= retry_at_ && policy_->has_news(now);
}

// A back-off outranks whatever the policy has planned. With nothing planned the hour is only an
// upper bound, as a new alert wakes the worker sooner.
delivery::time_point delivery::next_wake() const {
  const time_point now = world.now();
  if (now < retry_at_) return retry_at_;
  if (std::optional<time_point> at = policy_->news_at(now); at && *at > now) return *at;
  return now + std::chrono::hours(1);
}

// Messages carry wall-clock time, while the scheduling uses world's clock.
receiver_policy::message delivery::take() { return policy_->next(common::unix_now_ms()); }

void delivery::settle(const receiver_policy::message &m, const std::optional<std::string> &fault) {
  if (fault) {
    ++failures_;
    const auto wait = retry_delay(failures_);
    retry_at_ = world.now() + wait;
    // The policy is told so that it can offer the content again; due() still holds it back until
    // retry_at_.
    policy_->failed(m);
    told_.failed(name + ": " + *fault + "; retrying in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                 " s");
    return;
  }
  failures_ = 0;
  policy_->delivered(m, world.now(), [&](const alert &a) { told_.delivered(a, key); });
}

// The same take, post and settle as the worker's loop, but on the caller's thread and without a
// lock. True means that a post was tried, not that it succeeded.
bool delivery::attempt(const std::atomic<bool> &stopping) {
  if (!due()) return false;
  receiver_policy::message m = take();
  settle(m, world.post(config, m.url, m.body, stopping));
  return true;
}

// One receiver's thread around its deliveries.
struct notifier::worker {
  delivery deliveries;
  std::mutex mutex;
  std::condition_variable wake;
  // Atomic because stop_check reads it during a post, when the mutex is not held.
  std::atomic<bool> stopping{false};
  std::thread thread;

  worker(const receiver_config &r, const hooks &h, const std::string &monitor,
         const std::string &version)
      : deliveries(r, h, monitor, version, real_world(version)) {}

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping.load()) {
      if (!deliveries.due()) {
        wake.wait_until(lock, deliveries.next_wake());
        // A wake may be spurious or come from a new alert during a back-off, so due() is asked
        // again.
        continue;
      }
      receiver_policy::message m = deliveries.take();
      // Unlocked so that notify() does not block behind a slow receiver. m is the thread's own
      // copy, and alerts added meanwhile go to the policy for a later message.
      lock.unlock();
      std::optional<std::string> fault =
          deliveries.world.post(deliveries.config, m.url, m.body, stopping);
      lock.lock();
      if (stopping.load()) break;  // what it sent, if anything, is owed again at the next start
      deliveries.settle(m, fault);
    }
  }
};

notifier::notifier(std::vector<receiver_config> receivers, hooks h, std::string monitor,
                   std::string version)
    : configs_(std::move(receivers)) {
  for (const receiver_config &r : configs_) {
    workers_.push_back(std::make_unique<worker>(r, h, monitor, version));
  }
  // Threads start only once all the workers exist. Each holds a plain pointer to its worker, which
  // stays put because workers_ owns it through a unique_ptr.
  for (auto &w : workers_) w->thread = std::thread([p = w.get()] { p->run(); });
}

notifier::~notifier() {
  for (auto &w : workers_) {
    {
      // Set under the mutex, or a worker that had just checked the flag could miss the wake and
      // sleep on until its next_wake().
      std::lock_guard lock(w->mutex);
      w->stopping.store(true);
    }
    w->wake.notify_all();
  }
  // Joined only after all have been told to stop, so that their shutdowns overlap.
  for (auto &w : workers_) w->thread.join();
}

void notifier::notify(const alert &a) {
  for (auto &w : workers_) {
    {
      std::lock_guard lock(w->mutex);
      w->deliveries.add(a);
    }
    w->wake.notify_all();
  }
}

// A key that matches no worker queues nothing.
void notifier::resume(const std::string &key, const std::vector<alert> &owed) {
  for (auto &w : workers_) {
    if (w->deliveries.key != key) continue;
    {
      std::lock_guard lock(w->mutex);
      // The whole list goes in under one lock, so the worker cannot take a message built from half
      // of it.
      for (const alert &a : owed) w->deliveries.add(a);
    }
    w->wake.notify_all();
  }
}

}  // namespace velkor::monitor
