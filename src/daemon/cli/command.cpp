/*
 * Turns the command line into one command record, or into an exit status when there is nothing to
 * run. Options are bound to local records, the parser fills them, and the record of the selected
 * subcommand is moved into the result. Help, version and errors are printed here and return no
 * command: status 0 for what the user asked for, 2 for a wrong or incomplete command line. Shared
 * helpers give the options their common rules on repeats, values and text.
 */
#include "daemon/cli/command.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#include "daemon/cli/help.hpp"
#include "daemon/cli/parse_error.hpp"
#include "daemon/version/version.hpp"
#include "support/text.hpp"

namespace qz {
namespace {

const char* const data_dir_help =
    "Override the gateway data directory (default: QZ_DATA_DIR env var, else the platform default under "
    "qz_core::data_dir())";

const char* const p2p_help =
    "Also serve over the QUIC P2P transport: reachable from anywhere through the (provider-hosted) relay by "
    "endpoint id — no public IP or port forwarding needed. Token-authenticated (`<data-dir>/qz.token`). On "
    "without this flag once `qz p2p --enable` has been run for the data dir. Pair clients with the string "
    "`qz p2p` prints";

// Text values must be valid UTF-8; paths are taken as the system gives them.
const CLI::Validator valid_text{
    [](std::string& value) -> std::string { return text::is_valid_utf8(value) ? "" : "invalid UTF-8 in the value"; },
    "", ""};

// A missing option stays missing, so the command can tell it from a given folder and use its
// default.
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

// What the parser fills for a subcommand with a data dir: its record, and the folder as text, made a path
// once parsing is done.
template <class Record>
struct WithDataDir {
  Record record;
  std::optional<std::string> data_dir;

  // Callable only on an rvalue, as it moves the record out: take it once, after parsing has filled
  // both members.
  Record take() && {
    record.data_dir = as_path(data_dir);
    return std::move(record);
  }
};

// The parser takes the word after an option as its value even when that word is another option (also after
// an empty `--name=`), which would silently drop that option: a value may not start with '-'.
const CLI::Validator not_an_option{[](std::string& value) -> std::string {
                                     // A validator returns an empty string to accept. An empty
                                     // value passes here; where that is wrong, as for --data-dir,
                                     // not_empty refuses it. For `--data-dir --p2p` the parser
                                     // offers "--p2p" as the folder, and this turns it down.
                                     if (value.empty() || value.front() != '-') return "";
                                     return "a value is required but none was supplied (\"" + value +
                                            "\" is an option; write a path starting with '-' as ./" + value + ")";
                                   },
                                   "", ""};

// An empty --data-dir names no folder: the commands would work in whatever folder they run from.
const CLI::Validator not_empty{
    [](std::string& value) -> std::string {
      return value.empty() ? "an empty value names no folder; leave the option out for the default" : "";
    },
    "", ""};

// Named options with a value take it once and never from another option.
CLI::Option* once(CLI::Option* o) {
  // Flags have a type size of 0 and take no value, and positionals have no option name before
  // them, so neither gets the check. The repeat policy below applies to each of them.
  if (o->nonpositional() && o->get_type_size() > 0) o->check(not_an_option);
  return o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The text goes to a string owned by the caller, which must live until parsing is done. --data-dir
// is refused when empty, when it looks like an option and when given twice.
CLI::Option* add_data_dir(CLI::App* app, std::optional<std::string>& data_dir, const char* help = data_dir_help) {
  return once(app->add_option("--data-dir", data_dir, help)->type_name("DATA_DIR")->check(not_empty));
}

// Giving a flag twice is an error, as with the options that take a value.
CLI::Option* add_flag(CLI::App* app, const char* name, bool& target, const char* help) {
  return once(app->add_flag(name, target, help));
}

CLI::Option* add_relays(CLI::App* app, std::vector<std::string>& relays, const char* help) {
  // Doesn't go through once(), because repeats are wanted here. `--relay-url a,b --relay-url c`
  // gives a, b and c. The expected count of 1 makes each use take a single word; a vector option
  // would otherwise go on taking the words after it.
  return app->add_option("--relay-url", relays, help)
      ->type_name("RELAY_URL")
      ->type_size(1)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter(',')
      ->check(not_an_option)
      ->check(valid_text);
}

// A `help` subcommand that prints the help of the command named after it (or of `parent`) on stdout.
CLI::App* add_help_command(CLI::App* parent, std::vector<std::string>& names) {
  // The names are collected as plain words and looked up after parsing, so a wrong one is reported
  // by print_help_of, not by the parser.
  auto* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", names, "The subcommand whose help to print");
  return help;
}

// The deepest subcommand that was selected when parsing stopped.
const CLI::App* deepest(const CLI::App* app) {
  // get_subcommands() without a filter lists the ones parsed. At most one is allowed per level, so
  // the first is the only one: `qz service install --bad` leads to install, whose usage then goes
  // with the error.
  for (const auto* sub : app->get_subcommands()) return deepest(sub);
  return app;
}

// `fd` must be the descriptor behind `to`, since the page width is taken from it: 1 with
// std::cout, 2 with std::cerr.
void print_help(const CLI::App* app, std::ostream& to, int fd) {
  to << cli::help_page(*app, cli::help_width(fd)) << std::flush;
}

// A command-line error: the failure, a tip when there is one, the usage of the command concerned.
ParseOutcome usage_error(const CLI::App* app, const cli::ParseFailure& failure) {
  std::cerr << "error: " << failure.message << "\n\n";
  if (!failure.tip.empty()) std::cerr << "  tip: " << failure.tip << "\n\n";
  std::cerr << cli::usage_line(*app) << "\n\nFor more information, try '--help'.\n" << std::flush;
  // No command and status 2, the same status as for a command line with nothing to run.
  return {std::nullopt, 2};
}

}  // namespace

// The options keep references to the locals declared here, so those must outlive app.parse().
// Their values are read only after it has returned without an exception.
ParseOutcome parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Quillory gateway daemon", "qz"};
  app.set_version_flag("-V,--version", "qz " + std::string(version::program));
  // At most one subcommand, which is what lets the chain at the end stop at the first match. None
  // is allowed too, so that case gets the full help instead of a parser error.
  app.require_subcommand(0, 1);

  WithDataDir<cmd::Serve> serve_in;
  WithDataDir<cmd::Token> token_in;
  WithDataDir<cmd::P2p> p2p_in;
  WithDataDir<cmd::Login> login_in;
  WithDataDir<cmd::Logout> logout_in;
  WithDataDir<cmd::Pipe> pipe_in;
  WithDataDir<cmd::Mcp> mcp_in;
  cmd::SshProxy ssh_in;
  // Socket and artifact are parsed as text and become paths at the end, like the data dirs.
  std::string ssh_socket;
  cmd::SelfUpdate update_in;
  std::optional<std::string> update_artifact;
  // One list for each `help` command, so the words after `qz help` and those after `qz service
  // help` don't mix.
  std::vector<std::string> help_names, service_help_names;

  auto* serve = app.add_subcommand("serve", "Run the gateway daemon: bind `<data-dir>/qz.sock` and serve sessions");
  add_data_dir(serve, serve_in.data_dir);
  add_flag(serve, "--p2p", serve_in.record.p2p, p2p_help);
  add_relays(serve, serve_in.record.relay_url,
             "Relay URL(s) for the P2P transport: repeat the flag or separate with commas for several (default: "
             "the ones `qz p2p --relay-url` saved, else QZ_RELAY_URL env var, else the build's default relay). "
             "Unused while P2P is off");
  add_flag(serve, "--no-terminal", serve_in.record.no_terminal,
           "Refuse `pty.open` and `pty.attach`: no client may open a shell on this machine (also "
           "QZ_NO_TERMINAL=1). Sessions are unaffected");
  add_flag(serve, "--no-net", serve_in.record.no_net,
           "Refuse `net.connect` / `port.list`: no client may reach this machine's loopback ports or list them, "
           "and no port scan runs (also QZ_NO_NET=1). Sessions are unaffected");

  auto* token = app.add_subcommand(
      "token",
      "Print the transport token (from `<data-dir>/qz.token`), creating it if absent. The P2P `auth` handshake "
      "checks it; `qz p2p` embeds it in pairing strings");
  add_data_dir(token, token_in.data_dir);
  auto* rotate = add_flag(
      token, "--rotate", token_in.record.rotate,
      "Replace the token with a fresh one and print that instead. Every pairing string ever issued for this "
      "gateway stops authenticating and every client must be paired again. Do this if the token has leaked — qz "
      "releases before this one wrote it into the service log on every `qz serve --p2p`");
  // `qz token --yes` without --rotate is an error: there is no prompt for it to answer.
  add_flag(token, "--yes", token_in.record.yes,
           "Answer --rotate's confirmation prompt up front. Required to rotate when stdin is not a terminal")
      ->needs(rotate);

  auto* p2p = app.add_subcommand(
      "p2p", "Print this gateway's P2P identity and the pairing string a client pastes (or scans) to connect from "
             "anywhere: endpoint id + relay URL(s) + token. Stable across restarts (`<data-dir>/p2p.key`). The last "
             "line of stdout is the pairing string");
  add_data_dir(p2p, p2p_in.data_dir);
  auto* relay = add_relays(
      p2p, p2p_in.record.relay_url,
      "Relay URL(s) for this gateway, saved in the data dir for `qz serve` (a running service that listens on "
      "other relays is restarted). Repeat the flag or separate with commas for several; `default` forgets the "
      "saved ones. Without it: the saved ones, else QZ_RELAY_URL env var, else the build's default");
  auto* enable = add_flag(p2p, "--enable", p2p_in.record.enable,
                          "Serve P2P from now on: save the setting in the data dir so a plain `qz serve` (the "
                          "service) listens, restart the qz service if it is running without the listener, then "
                          "print as usual");
  auto* disable = add_flag(p2p, "--disable", p2p_in.record.disable,
                           "Stop serving P2P: clear the setting and restart the qz service if it is running with "
                           "the listener. Prints no pairing string");
  // An exclusion works in both directions, so it is declared once per pair. Relays may be given
  // along with --enable, but not with --disable.
  enable->excludes(disable);
  relay->excludes(disable);

  auto* login = app.add_subcommand(
      "login",
      "Link this machine to a Quillory account: prints a code and a link (stderr) to approve while signed in, "
      "waits, then prints \"Linked to <email>\". Devices signed in to that account can then connect with no "
      "pairing string. Turns P2P on (a linked machine must be reachable). Drives the running gateway when there "
      "is one");
  add_data_dir(login, login_in.data_dir);
  once(login
           ->add_option("--label", login_in.record.label,
                        "The name the account's machine list shows (default: hostname)")
           ->type_name("LABEL")
           ->check(valid_text));

  auto* logout = app.add_subcommand(
      "logout", "Unlink this machine from every Quillory account it is linked to. Pairing strings keep working");
  add_data_dir(logout, logout_in.data_dir);

  auto* pipe = app.add_subcommand(
      "pipe", "Relay stdin/stdout to the running daemon's local endpoint. For a client that cannot open the endpoint "
              "itself (the Windows app reaches a gateway inside WSL this way, through `wsl.exe`)");
  add_data_dir(pipe, pipe_in.data_dir);

  auto* ssh = app.add_subcommand(
      "ssh-proxy", "An editor's SSH `ProxyCommand`: hand stdin/stdout to the running Quillory app, which opens an SSH "
                   "connection to machine `<HOST_ID>` (`ssh.open`). Written into `~/.ssh/quillory_config` by the app");
  // The socket is a named option and gets the once() rules; HOST_ID is positional, so it is bound
  // directly. Both are required, and a call lacking either ends as a usage error.
  once(ssh->add_option("--socket", ssh_socket, "The app's proxy socket")->type_name("SOCKET")->required());
  ssh->add_option("HOST_ID", ssh_in.host_id, "The machine, as the app names it")
      ->type_name("HOST_ID")
      ->required()
      ->check(valid_text);

  auto* mcp = app.add_subcommand(
      "mcp",
      "The `quillory` MCP server a chat is launched with: MCP over stdio, forwarding the collaboration tools to "
      "the daemon named by `QUILLORY_SOCKET` with `QUILLORY_SESSION_TOKEN`. Started by the harness, not by hand "
      "— except with `--as`, which an agent outside Quillory (a personal assistant such as a self-hosted chat bot) is "
      "configured to run");
  once(mcp->add_option("--as", mcp_in.record.as_name,
                       "Serve an agent outside Quillory under this name (`a-z0-9-`): the server attaches to the "
                       "daemon itself instead of reading `QUILLORY_SESSION_TOKEN`. The same name keeps its chats "
                       "across restarts")
           ->type_name("NAME")
           ->check(valid_text));
  once(mcp->add_option("--title", mcp_in.record.title, "How chats name the agent (default: NAME capitalised)")
           ->type_name("TITLE")
           ->check(valid_text));
  // Has its own help text because the default differs: the socket named in the environment comes
  // before the usual data dir.
  add_data_dir(mcp, mcp_in.data_dir,
               "The daemon's data dir, for its socket (default: `QUILLORY_SOCKET`, else the usual data dir)");

  auto* service = app.add_subcommand(
      "service", "Manage `qz serve` as an OS-supervised background service (launchd on macOS, a systemd user unit on "
                 "Linux) so it survives the UI closing");
  // `qz service` alone passes the parser and is answered with the service help further down.
  service->require_subcommand(0, 1);
  auto* install =
      service->add_subcommand("install", "Install and start the service (idempotent: re-running replaces it)");
  auto* uninstall = service->add_subcommand("uninstall", "Stop and remove the service");
  auto* status = service->add_subcommand("status", "Print whether the service is running (and its pid)");
  auto* service_help = add_help_command(service, service_help_names);

  auto* update =
      app.add_subcommand("self-update", "Update this qz installation in place (safe swap + service repoint)");
  auto* artifact =
      once(update->add_option("--artifact", update_artifact, "Install this specific binary instead of downloading")
               ->type_name("ARTIFACT"));
  auto* from_self = add_flag(update, "--from-self", update_in.from_self,
                             "Install the currently-running binary (used by the app's sidecar)");
  add_flag(update, "--when-idle", update_in.when_idle,
           "Wait (up to 24h) for the daemon to be idle instead of refusing");
  auto* check = add_flag(update, "--check", update_in.check, "Print current vs. latest available release and exit");
  // Under self-update this name takes a release. The top-level flag of the same name belongs to
  // `app` and prints the program's version.
  auto* version = once(
      update->add_option("--version", update_in.version, "Install exactly release v<VERSION> instead of the latest")
          ->type_name("VERSION")
          ->check(valid_text));
  // Together these six lines cover each pair among --artifact, --from-self, --check and --version,
  // so at most one of the four can be given. --when-idle is left out and goes with any of them.
  artifact->excludes(from_self);
  check->excludes(artifact);
  check->excludes(from_self);
  version->excludes(artifact);
  version->excludes(from_self);
  version->excludes(check);

  auto* help = add_help_command(&app, help_names);

  // No arguments: the help goes to standard error with status 2, so a script reading standard
  // output doesn't take it for a result.
  if (argc <= 1) {
    print_help(&app, std::cerr, 2);
    return {std::nullopt, 2};
  }
  // The parser reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one, which would otherwise treat them as errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // `qz service --help` prints the page of service, the deepest command selected, not that of
    // qz.
    print_help(deepest(&app), std::cout, 1);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    print_help(deepest(&app), std::cout, 1);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version string set above.
    std::cout << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // The command that was being parsed when it failed: its usage line is shown, and it helps to
    // word the error.
    const auto* failed = deepest(&app);
    return usage_error(failed, cli::describe_parse_error(e, app, *failed));
  }

  // `help [COMMAND...]` at the top level and under `service`. `help` names no command of its own, and under
  // `service` it needs the action whose help to print.
  auto print_help_of = [](CLI::App* root, const std::vector<std::string>& names) -> ParseOutcome {
    // Only the top level has no parent, so `qz help` falls through with no names and prints the
    // main page, while `qz service help` ends here with the usage of that help command.
    if (root->get_parent() != nullptr && names.empty()) {
      return usage_error(root->get_subcommand("help"), {"name the action whose help to print", ""});
    }
    // Walks down one name at a time: `qz help service install` goes from qz to service to install
    // and prints that last page. A name that fails is reported against the level reached so far.
    CLI::App* target = root;
    for (const auto& name : names) {
      CLI::App* next = nullptr;
      try {
        // Throws when the name is unknown; `next` then stays null and the check below reports it.
        // `help` itself is turned down in the same way, so it can't be asked for its own page.
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {}
      if (next == nullptr || next->get_name() == "help")
        return usage_error(target, cli::unknown_subcommand(*target, name));
      target = next;
    }
    print_help(target, std::cout, 1);
    return {std::nullopt, 0};
  };
  // Both help checks must come before the chain below. For `qz service help` the service command
  // counts as parsed as well, and would end in its branch for a missing action with status 2.
  if (help->parsed()) return print_help_of(&app, help_names);
  if (service_help->parsed()) return print_help_of(service, service_help_names);

  Cli cli;
  if (serve->parsed()) {
    // Moves the record out with its data dir filled in. The other commands that have a data dir do
    // the same.
    cli.command = std::move(serve_in).take();
  } else if (token->parsed()) {
    cli.command = std::move(token_in).take();
  } else if (p2p->parsed()) {
    cli.command = std::move(p2p_in).take();
  } else if (login->parsed()) {
    cli.command = std::move(login_in).take();
  } else if (logout->parsed()) {
    cli.command = std::move(logout_in).take();
  } else if (pipe->parsed()) {
    cli.command = std::move(pipe_in).take();
  } else if (ssh->parsed()) {
    // The parser filled only the host id in this record; the socket is added from its text before
    // the record is moved.
    ssh_in.socket = ssh_socket;
    cli.command = std::move(ssh_in);
  } else if (mcp->parsed()) {
    cli.command = std::move(mcp_in).take();
  } else if (service->parsed()) {
    if (install->parsed()) {
      cli.command = cmd::Service{cmd::ServiceAction::install};
    } else if (uninstall->parsed()) {
      cli.command = cmd::Service{cmd::ServiceAction::uninstall};
    } else if (status->parsed()) {
      cli.command = cmd::Service{cmd::ServiceAction::status};
    } else {
      // `qz service` without an action: its help on standard error, and status 2 as for `qz`
      // alone.
      print_help(service, std::cerr, 2);
      return {std::nullopt, 2};
    }
  } else if (update->parsed()) {
    // Without --artifact this stays empty, which leaves the record telling a given binary from
    // none.
    update_in.artifact = as_path(update_artifact);
    cli.command = std::move(update_in);
  } else {
    // Arguments were given and parsed, but none of them selected a subcommand.
    print_help(&app, std::cerr, 2);
    return {std::nullopt, 2};
  }
  // The one return that carries a command; its status of 0 says only that parsing succeeded.
  return {std::move(cli), 0};
}

}  // namespace qz
