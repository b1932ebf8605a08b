#include "app/app.hpp"

#include "app/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "app/window_shell.hpp"
#include "core/flags.hpp"
#include "platform/app_context.hpp"
#include "platform/data_folder.hpp"
#include "platform/deep_link.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/headless_shell.hpp"
#include "platform/relaunch.hpp"
#include "platform/single_instance.hpp"

#include <boost/asio/signal_set.hpp>
#include <pthread.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace kelo {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  AppContext context;
  bool ok = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "kelo-context");
  try {
    job->context = build_app_context();
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack; exits the process
// the way a failed start-up must.
AppContext build_context_or_exit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(tid, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return job.context;
}

// The vault's work ends and the task database is closed after its last
// write; the gateway instances end with the program, with whatever they
// started.
void release_backend(Shell& shell) {
  if (auto state = shell.states().get<AppState>()) {
    state->close_storage();
    state->release_gateways();
  }
}

}  // namespace

int run_app(Shell& shell, Runtime& runtime, const CommandRegistration& register_commands) {
  for (const char* plugin : {"shell", "dialog", "fs", "os", "updater", "single-instance"}) shell.register_plugin(plugin);

  auto dispatcher = std::make_shared<Dispatcher>(runtime.executor(), shell.states_handle());
  register_commands(*dispatcher);
  shell.set_setup_hook([&runtime](Shell& s) { setup_app(s, runtime); });
  shell.set_command_handler([dispatcher](CommandCall& call) { return dispatcher->dispatch(call); });
  shell.set_second_instance_handler([](Shell& s, std::vector<std::string> args, std::string cwd) {
    on_second_instance(s, args, cwd);
  });

  auto context = std::make_shared<const AppContext>(build_context_or_exit());
  log::get("kelo")->debug("{} {} context built", context->product_name, context->version.text());
  shell.set_context(context);

  const auto& home = paths::app_home();
  auto folder = canonical_data_folder(home);

  // A second launch hands its arguments to the running instance and ends
  // before any back end starts. The instance is named after the folder as
  // the kernel resolves it, so every spelling of it meets the same one.
  std::error_code cwd_ec;
  SecondLaunch self{own_arguments(), std::filesystem::current_path(cwd_ec).string()};
  bool handed_over = false;
  auto instance = SingleInstance::acquire(single_instance_dir(),
                                          single_instance_name(context->identifier, folder ? *folder : home), self,
                                          &handed_over);
  if (handed_over) {
    log::get("kelo")->info("Handed the launch over to the Kelo running on the data folder {}.",
                           paths::display(folder ? *folder : home));
    return 0;
  }
  // A launch that cannot have the data folder starts no back end; with a
  // window it shows the failure screen with the reason and what to do, since
  // a desktop launch has no terminal to read.
  std::optional<std::string> refused;
  if (!instance && is_other_instance_error(instance.error())) {
    // Never a second back end on the same data folder.
    log::get("kelo")->error("Second launch failed: {}", instance.error());
    std::fprintf(stderr, "kelo: %s\n", instance.error().c_str());
    if (!shell.shows_window()) return 1;
    refused = instance.error() + ". Close the other Kelo, then try again.";
  }
  if (!instance && !refused) {
    log::get("kelo")->warn("Single-instance check unavailable: {}", instance.error());
  } else if (instance) {
    (*instance)->start([&shell](SecondLaunch launch) {
      shell.deliver_second_instance(std::move(launch.args), std::move(launch.cwd));
    });
  }

  // The data folder as it was found, before anything here creates or
  // tightens it: one of another account or open to others is said.
  std::unique_ptr<DataFolderLock> folder_lock;
  if (!refused) {
    for (auto& problem : check_data_folder(home)) {
      log::get("kelo")->warn("{}", problem);
      flags::add_startup_warning(std::move(problem));
    }
    if (auto st = paths::ensure_data_dirs(home); !st) {
      log::get("kelo")->error("Could not create the data folders: {}", st.error());
    }
    // One data folder, one back end: a second one that the hand-over did not
    // reach (another runtime folder, another network namespace) stops here,
    // before the database or the vault is opened.
    folder = canonical_data_folder(home);
    if (!folder) {
      log::get("kelo")->warn("Data folder lock unavailable: {}", folder.error());
    } else if (auto locked = DataFolderLock::acquire(*folder); !locked) {
      log::get("kelo")->error("{}", locked.error());
      std::fprintf(stderr, "kelo: %s\n", locked.error().c_str());
      if (!shell.shows_window()) return 1;
      refused = is_folder_in_use(locked.error())
                    ? locked.error() + ". Close the other Kelo, then try again."
                    : fmt::format("Kelo cannot use its data folder {}: {}. Make the folder one your account can write "
                                  "(or start Kelo with KELO_HOME set to another folder), then try again.",
                                  paths::display(*folder), locked.error());
    } else {
      folder_lock = std::move(*locked);
    }
  }
  if (refused) {
    // The window opens on the failure screen; nothing of the folder is opened.
    shell.set_setup_hook([reason = *refused](Shell& s) {
      // The pages are told of the outside services as on any start.
      StateOptions services;
      apply_service_overrides(services, paths::process_env);
      s.set_page_settings(page_settings_for(services.cloud));
      s.states().manage<EventSink>(std::shared_ptr<EventSink>(std::shared_ptr<void>(), &s));
      flags::startup_failure().set({"storage", reason});
      s.emit("startup_failed", nlohmann::json{{"phase", "storage"}, {"reason", reason}});
    });
  }

  // The window's "Try again" after a failed start-up: the program anew, once
  // this process (and its hold on the single-instance lock) has ended.
  auto relaunching = std::make_shared<std::atomic<bool>>(false);
  shell.states().manage<Relauncher>(std::make_shared<Relauncher>(Relauncher{[&shell, relaunching]() -> Status {
    if (relaunching->exchange(true)) return ok();
    if (auto started = start_after_exit(own_program(), own_arguments()); !started) {
      relaunching->store(false);
      return started;
    }
    log::get("kelo")->info("Relaunching: this instance ends, a new one starts after it.");
    shell.exit(0);
    return ok();
  }}));

  // SIGINT and SIGTERM end the event loop cleanly.
  asio::signal_set signals(runtime.io_context(), SIGINT, SIGTERM);
  signals.async_wait([&shell](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::get("kelo")->info("Received signal {}, shutting down.", sig);
    shell.exit(0);
  });
  // The entry blocked these signals before any thread existed; one that came
  // early is delivered now, to the handler above.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  int code = shell.run();
  signals.cancel();
  if (auto state = shell.states().get<AppState>()) state->stop_background_tasks();
  return code;
}

CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  // Asking for help is answered whatever else the line holds.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return CommandLine{CommandLine::Action::help, {}};
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      out.action = CommandLine::Action::version;
    } else if (a == "--automation") {
      // WebKitWebDriver adds it when it launches the window; automation
      // itself is switched on by the environment.
    } else if (a.size() > 1 && a.front() == '-') {
      return CommandLine{CommandLine::Action::refuse, "unknown option '" + a + "'"};
    }
  }
  return out;
}

std::string usage_text() {
  return "Usage: kelo [kelo://LINK]\n"
         "Kelo, your AI agent with guardrails. Started with a kelo:// link, a running\n"
         "Kelo gets the link and this start ends.\n"
         "\n"
         "Options:\n"
         "  -h, --help     print this help and exit\n"
         "  --version      print the version and exit\n";
}

int program_main(const std::vector<std::string>& args, const CommandRegistration& register_commands) {
  switch (auto cli = read_command_line(args); cli.action) {
    case CommandLine::Action::help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::version: {
      auto context = build_app_context();
      std::printf("%s %s\n", context.product_name.c_str(), context.version.text().c_str());
      return 0;
    }
    case CommandLine::Action::refuse:
      std::fprintf(stderr, "kelo: %s\nTry 'kelo --help' for more information.\n", cli.error.c_str());
      return 2;
    case CommandLine::Action::run:
      break;
  }
  // Before any thread: the web processes inherit this environment.
  prepare_web_view_environment();
  // Hold SIGINT/SIGTERM until run_app has its handler: every thread started
  // from here on inherits the mask, so only the main thread takes them later.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Everything Kelo creates (the data folder's files, the logs, what the
  // gateways and the browser write) is its user's alone, whatever umask it
  // was started with: the files hold task texts, addresses and secrets.
  ::umask(077);

  const auto& dir = paths::log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file is opened
  // A log folder an earlier version left open to others is closed.
  struct stat log_st {};
  if (::stat(dir.c_str(), &log_st) == 0 && log_st.st_uid == ::geteuid() && (log_st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), log_st.st_mode & 0700);
  }

  auto guard = log::init(dir, log::Filter::from_env());
  if (!guard) {
    std::fprintf(stderr, "kelo: %s\n", guard.error().c_str());
    return 101;
  }
  auto log = log::get("kelo");
  log->info("Kelo starting. Log dir: {}", paths::display(dir));

  int code = 101;
  try {
    Runtime runtime;
    // The window when there is a display; without one (tests) no window.
    // The run time stops before its shell goes: late answers find no window.
    // Without a display GTK and WebKit are never loaded.
    if (display_may_exist(paths::process_env)) {
      WindowShell shell(window_module_path(), &runtime.blocking_pool(), own_arguments());
      code = run_app(shell, runtime, register_commands);
      runtime.stop();
      release_backend(shell);
    } else {
      log->info("No display found: running without a window.");
      HeadlessShell shell;
      code = run_app(shell, runtime, register_commands);
      runtime.stop();
      release_backend(shell);
    }
    log->info("Kelo stopped.");
    runtime.stop();
  } catch (const std::exception& e) {
    log->error("Kelo failed: {}", e.what());
    std::fprintf(stderr, "kelo: %s\n", e.what());
    code = 101;
  }
  guard->release();
  return code;
}

}  // namespace kelo
