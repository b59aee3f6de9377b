/*
 * Turns the caller's options structure into a request the runs can use, or into a refused
 * measurement that says what was wrong. A caller may pass a structure shorter than the one
 * declared here, so members are read through knows() and known(), which compare their position
 * with the size the caller gave. read_request() first settles what the tests share, the target,
 * family and switches, then takes one of three paths: responsiveness, internet or LAN. The first
 * rule broken ends it, and what the refusal names as test, figures and server grows as more is
 * known.
 */
#include "run/options.h"

#include <cstddef>
#include <string_view>

#include "core/internet.h"
#include "core/lan.h"
#include "run/lan_peer.h"

namespace velkor::run {

namespace {

// Whether the caller's structure, of the size it says, holds member.
template <class Member>
bool knows(const velkor_options &o, const Member *member) {
  // The distance from the structure's start to the member's end. A 4-byte member at offset 24
  // needs a size of at least 28; one the size cuts through counts as absent.
  const auto end = reinterpret_cast<const char *>(member) + sizeof(Member) -
                   reinterpret_cast<const char *>(&o);
  return o.size >= static_cast<std::size_t>(end);
}

// A member the caller knows of, or its zero.
template <class Member>
Member known(const velkor_options &o, const Member &member) {
  // member is taken by reference so that passing it reads nothing: by value, the read would happen
  // before the size is checked. An absent pointer comes out null and an absent number 0.
  return knows(o, &member) ? member : Member{};
}

std::string text_of(const char *s) { return s ? s : ""; }

// The most servers one measurement chooses among: each costs a check.
constexpr std::size_t kMostCandidates = 16;

// A count of something that 0 leaves to the default; nullopt for one below 0.
std::optional<int> count_or_default(int given, int fallback) {
  if (given < 0) return std::nullopt;
  return given == 0 ? fallback : given;
}

std::optional<rpm_directions> directions_named(std::string_view name) {
  // No name and "in turn" mean the same, so a caller who leaves directions out gets the default.
  if (name.empty() || name == "in turn") return rpm_directions::in_turn;
  if (name == "download") return rpm_directions::download;
  if (name == "upload") return rpm_directions::upload;
  if (name == "together") return rpm_directions::together;
  return std::nullopt;
}

std::optional<lan_step> step_named(std::string_view name) {
  if (name.empty()) return lan_step::all;
  if (name == "ping") return lan_step::ping;
  if (name == "download") return lan_step::download;
  if (name == "upload") return lan_step::upload;
  return std::nullopt;
}

}  // namespace

// Fills *refusal only when it returns nullopt; a request that is returned leaves it as it was.
std::optional<request> read_request(const velkor_options &o, measurement *refusal) {
  auto refuse = [&](const char *test, unsigned figures, std::string server, std::string why) {
    *refusal = refused(test, figures, std::move(server), VELKOR_E_INVALID, std::move(why));
    return std::nullopt;
  };
  // The size must cover its own field before any other member is looked up by it.
  if (!knows(o, &o.size) || o.size == 0) {
    return refuse(nullptr, 0, "",
                  "the options' size is 0: fill them with velkor_options_init(), then set "
                  "what differs");
  }
  request r;
  std::string url = text_of(known(o, o.url));
  r.host = text_of(known(o, o.host));
  // several base URLs: the first stands for them until one is chosen
  std::vector<std::string> listed;
  // The list ends at a null pointer, so the caller has to supply one; no count is passed.
  if (const char *const *urls = known(o, o.urls)) {
    for (std::size_t i = 0; urls[i]; ++i) {
      // Reached only when a 17th entry exists, so a list of exactly 16 goes through.
      if (i == kMostCandidates) {
        return refuse(nullptr, 0, "", "urls names more than " + std::to_string(kMostCandidates) +
                                          " servers");
      }
      listed.emplace_back(urls[i]);
    }
    if (listed.empty()) return refuse(nullptr, 0, "", "urls names no server");
    if (!url.empty()) return refuse(nullptr, 0, "", "a measurement takes url or urls, not both");
    url = listed.front();
  }
  // Equal means both are given or neither is; either way there is no single target.
  if (url.empty() == r.host.empty()) {
    return refuse(nullptr, 0, "", "a measurement takes a base URL or a LAN server, one of the two");
  }
  const std::string family = text_of(known(o, o.family));
  if (!family.empty() && family != "any" && family != "4" && family != "6") {
    return refuse(nullptr, 0, "", "family takes \"any\", \"4\" or \"6\", not \"" + family + "\"");
  }
  // "any" and a family left out both become 0, no restriction.
  r.family = family == "4" ? 4 : family == "6" ? 6 : 0;
  // known() would turn an absent member into 0 and so switch probes off. A caller whose structure
  // lacks it gets them on, and check below works the same way.
  r.probes = knows(o, &o.probes) ? o.probes != 0 : true;
  r.check = knows(o, &o.check) ? o.check != 0 : true;
  const std::string only = text_of(known(o, o.only));
  const std::string test = text_of(known(o, o.test));
  // A list of one server is treated like a plain url, so it passes here. An empty url means a LAN
  // host was given, to which neither option applies.
  if ((listed.size() > 1 || r.family != 0) && (test == "responsiveness" || url.empty())) {
    return refuse(nullptr, 0, "", "urls and family are the internet speed test's");
  }
  if (test == "responsiveness") {
    r.test = "responsiveness";
    // The text has not been parsed yet and may be of any length, so the refusal carries at most
    // kMaxBaseUrl characters of it.
    const std::string shown = url.substr(0, kMaxBaseUrl);
    if (url.empty()) return refuse(r.test, 0, r.host, "the responsiveness test takes a URL, not a LAN server");
    core::fault why;
    std::optional<std::string> base = core::internet::parse_base_url(url, &why);
    if (!base) return refuse(r.test, 0, shown, why.text);
    r.url = *base;
    const std::string directions = text_of(known(o, o.directions));
    const std::optional<rpm_directions> which = directions_named(directions);
    if (!which) {
      return refuse(r.test, 0, r.url, "directions takes \"in turn\", \"download\", \"upload\" or "
                                      "\"together\", not \"" + directions + "\"");
    }
    r.directions = *which;
    // 0 is kept as 0 and not replaced here, unlike the LAN test's duration and pings.
    r.max_ms = known(o, o.max_ms);
    if (r.max_ms < 0) {
      return refuse(r.test, 0, r.url, "max_ms is the test's bound in ms (0 for the draft's), not " +
                                          std::to_string(r.max_ms));
    }
    return r;
  }
  if (!test.empty() && test != "speed") {
    return refuse(nullptr, 0, "", "test takes \"speed\" or \"responsiveness\", not \"" + test + "\"");
  }
  // a caller who sets them means the responsiveness test, not this one
  if (known(o, o.directions) != nullptr || known(o, o.max_ms) != 0) {
    // directions is tested as a pointer, so an empty string that was set is refused here too,
    // although the responsiveness test reads it as "in turn".
    return refuse(nullptr, 0, "", "directions and max_ms are the responsiveness test's; the speed "
                                  "test's length is duration_ms");
  }
  if (!url.empty()) {
    r.test = "internet";
    // what the result names as its server, cut as the record cuts it
    const std::string shown = url.substr(0, kMaxBaseUrl);
    core::fault why;
    std::optional<std::string> base = core::internet::parse_base_url(url, &why);
    // From here on refusals name the parsed base and no longer the caller's own text.
    if (!base) return refuse(r.test, kInternet, shown, why.text);
    if (!only.empty()) {
      return refuse(r.test, kInternet, *base, "only is for the LAN test, not \"" + only + "\"");
    }
    r.url = *base;
    // candidates stays empty for a single server, whether it came from url or from a list of one;
    // r.url is then the whole answer.
    if (listed.size() > 1) {
      for (const std::string &candidate : listed) {
        std::optional<std::string> one = core::internet::parse_base_url(candidate, &why);
        // One bad URL refuses the whole list, and the refusal names that URL as its server and not
        // the first.
        if (!one) return refuse(r.test, kInternet, candidate.substr(0, kMaxBaseUrl), why.text);
        r.candidates.push_back(*one);
      }
    }
    return r;
  }
  r.test = "lan";
  r.port = known(o, o.port);
  // Built before the port is checked, so a refusal over the port can show the value that was
  // given.
  const std::string server = host_port_text(r.host, r.port);
  if (r.port < 1 || r.port > 65535) {
    return refuse(r.test, kLan, server,
                  "the LAN server's port is from 1 to 65535, not " + std::to_string(r.port));
  }
  const std::optional<int> duration =
      count_or_default(known(o, o.duration_ms), core::lan::kDefaultDurationMs);
  if (!duration) {
    // Reading o.duration_ms directly is within bounds here: known() gives 0 for an absent member,
    // so a negative value came from one the caller has. The same holds for pings below.
    return refuse(r.test, kLan, server,
                  "duration_ms is a transfer's length in ms (0 for the default), not " +
                      std::to_string(o.duration_ms));
  }
  r.duration_ms = *duration;
  const std::optional<int> pings = count_or_default(known(o, o.pings), core::lan::kDefaultPings);
  if (!pings) {
    return refuse(r.test, kLan, server,
                  "pings is a number of attempts (0 for the default), not " +
                      std::to_string(o.pings));
  }
  r.pings = *pings;
  // Checked last, so with a bad port and a bad step the caller hears of the port.
  const std::optional<lan_step> step = step_named(only);
  if (!step) {
    return refuse(r.test, kLan, server,
                  "only takes \"ping\", \"download\" or \"upload\", not \"" + only + "\"");
  }
  r.only = *step;
  return r;
}

}  // namespace velkor::run
