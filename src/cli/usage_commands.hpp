#pragma once
// What agents cost and how they run, from the terminal: subscriptions, usage,
// budget, clients and clients observe.

#include "cli/entry.hpp"
#include "usage/subscription_records.hpp"

namespace vorlane {

CmdResult cmd_subscriptions(const Args& args);
CmdResult cmd_usage(const Args& args);
CmdResult cmd_budget(const Args& args);
// `clients` and, with the word observe first, `clients observe`.
CmdResult cmd_clients(const Args& args);
CmdResult cmd_clients_observe(const Args& args);

// The subscription table of a snapshot, every line ending with a line feed.
std::string subscription_table(const subscription::SubscriptionSnapshot& snapshot);

}  // namespace vorlane
