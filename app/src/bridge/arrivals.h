// The order in which the hook server applies requests: each session's requests in the order
// their heads came, however long their bodies take to arrive or parse. Hook thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

struct Arrivals {
  struct Entry {
    std::optional<std::string> session;       // once known: peeked or parsed ("" for none)
    // While its session isn't known it may be anyone's: every later request waits for it,
    // until the session is found not to stand in the start of its body (stop_holding).
    bool holds_all = true;
    std::move_only_function<void()> handle;   // once its body is checked
  };
  std::map<std::uint64_t, Entry> waiting;  // by arrival, oldest first
  std::uint64_t next = 0;
};

// A request's head came: its place in the order.
std::uint64_t take_arrival(Arrivals& arrivals);
// Its session was peeked from the start of its body: later requests of other sessions need not
// wait for it any more. Nothing when the session was known already or the place is gone.
void learn_session(Arrivals& arrivals, std::uint64_t id, std::string session);
// Its session can't be peeked (it doesn't stand in the start of its body, or the start is slow
// to come): later requests no longer wait for it, those of its own session included. Once
// checked, it still runs after the earlier requests of its session.
void stop_holding(Arrivals& arrivals, std::uint64_t id);
// Its body was checked: `handle` runs once no earlier request of its session, and no earlier
// request whose session isn't known yet and holds all, waits (at once, when none does). A
// request of no session ("") waits for nothing. A place that is gone (its connection closed)
// runs at once.
void arrive(Arrivals& arrivals, std::uint64_t id, std::string session,
            std::move_only_function<void()> handle);
// Its connection closed before its body was checked: it holds up nothing any more.
void leave(Arrivals& arrivals, std::uint64_t id);
