#pragma once
// notify/: what push and Slack notifications share: the machine's label, HTTP statuses.
//
// The machine's label in notifications: the host's node name, decoded lossily as UTF-8, with every
// trailing ".local" removed (mini.local.local gives mini). May be empty; never fails.

#include <string>
#include <string_view>

namespace qz::push {

std::string host_label();
// The same for a given node name.
std::string host_label_of(std::string_view node_name);

}  // namespace qz::push
