#pragma once
// The upgrade handlers of the terminal methods, which the method table's rows name: `pty.open` starts a
// shell for the connection and serves it as a terminal stream, `pty.attach` joins a persistent terminal
// and serves the attachment, `pty.end` ends a persistent terminal and answers in request mode. Over halves
// other than the local socket's they serve nothing (the methods are then refused).

namespace qz::wire {
class Upgrade;
}

namespace qz::rpc::pty {

const wire::Upgrade& open_upgrade();
const wire::Upgrade& attach_upgrade();
const wire::Upgrade& end_upgrade();

}  // namespace qz::rpc::pty
