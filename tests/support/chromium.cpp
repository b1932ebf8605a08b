/*
 * Runs a real browser for a test and gets its extension to attach to a relay. The browser starts
 * on a throwaway profile and its debugging port is read back from a file in that profile; a Node
 * script written beside the profile then uses the port to store the extension's options and
 * dispatch its button click. So start must succeed before attach_extension, which otherwise has
 * port 0 to work with. Both return an empty string on success and a text on failure, but a program
 * that cannot be spawned throws from Subprocess.
 */
#include "support/chromium.hpp"

#include "support/async.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelo::test {

namespace chromium_detail {

namespace fs = std::filesystem;

// Over the debugging port: the extension's service worker sets the options
// as its options page stores them, then its toolbar button's click is
// dispatched (the only thing a headless browser has no button for), on the
// tab in front or on the one at the address given, brought to the front.
constexpr const char* kAttachScript = R"js(
const [port, relayPort, token, tabPrefix] = process.argv.slice(2);
const deadline = Date.now() + 60000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let worker;
while (!worker && Date.now() < deadline) {
  try {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    worker = list.find((t) => t.type === 'service_worker' && t.url.startsWith('chrome-extension://'));
  } catch {}
  if (!worker) await sleep(100);
}
if (!worker) { console.log('the extension has no service worker'); process.exit(2); }
const ws = new WebSocket(worker.webSocketDebuggerUrl);
await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
let next = 0;
const pending = new Map();
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.id && pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); }
};
const evaluate = (expression) => new Promise((resolve) => {
  const id = ++next;
  pending.set(id, resolve);
  ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
});
// The worker's extension context may come up after its target does.
let ready;
while (Date.now() < deadline) {
  ready = await evaluate(`typeof chrome === 'object' && !!chrome.storage && !!chrome.action`);
  if (ready.result?.result?.value === true) break;
  await sleep(100);
}
const set = await evaluate(`chrome.storage.local.set({ relayPort: ${Number(relayPort)}, gatewayToken: ${JSON.stringify(token)} }).then(() => 'set')`);
if (set.result?.result?.value !== 'set') { console.log('options not stored: ' + JSON.stringify(set)); process.exit(3); }
const clicked = await evaluate(`(async () => {
  const tabs = await chrome.tabs.query({});
  const prefix = ${JSON.stringify(tabPrefix || '')};
  const tab = prefix ? tabs.find((t) => String(t.url || t.pendingUrl || '').startsWith(prefix))
                     : tabs.find((t) => !String(t.url || '').startsWith('chrome-extension://')) || tabs[0];
  if (!tab) return 'no tab';
  // The button acts on the tab in front.
  if (prefix) await chrome.tabs.update(tab.id, { active: true });
  chrome.action.onClicked.dispatch(tab);
  return 'clicked';
})()`);
if (clicked.result?.result?.value !== 'clicked') { console.log('button not pressed: ' + JSON.stringify(clicked)); process.exit(4); }
console.log('attached');
process.exit(0);
)js";

// Gives an empty string for a file that does not exist yet, which start relies on while it polls
// for the port file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace chromium_detail

// Nothing is started here to test a candidate. An empty result means no name was found in any
// folder of PATH, so the caller decides what a missing browser means.
std::optional<std::filesystem::path> find_chromium() {
  namespace fs = std::filesystem;
  // The value is taken as it stands, without a look at the disk. It has to be a path, since
  // Subprocess does not search PATH. An empty value counts as unset.
  if (const char* set = std::getenv("KELO_CHROMIUM"); set && *set) return fs::path(set);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::vector<fs::path> folders;
  for (std::string d; std::getline(dirs, d, ':');) {
    // Empty entries, as in "/usr/bin::/bin", are dropped rather than read as the current folder.
    if (!d.empty()) folders.emplace_back(d);
  }
  // Names are the outer loop, so the order of names beats the order of folders: with PATH "/a:/b",
  // /b/chromium is chosen over /a/google-chrome.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const auto& d : folders) {
      auto candidate = d / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::string Chromium::start(const std::filesystem::path& program, const std::filesystem::path& extension_dir,
                            std::uint16_t proxy_port, const std::string& first_page) {
  namespace fs = std::filesystem;
  // A subfolder, so that the driver script can lie in the same temporary folder without being
  // inside the browser's own data.
  const fs::path data = profile_.path() / "profile";
  // The folder must exist first because ofstream creates none. The stream below is a temporary
  // that closes at the end of its statement, so the preferences are on disk before the browser
  // starts and reads them.
  fs::create_directories(data / "Default");
  // Spell-checking fetches its dictionary the first time a page's field is
  // typed into, a download of the browser's own that no switch turns off.
  std::ofstream(data / "Default" / "Preferences")
      << R"({"browser":{"enable_spellchecking":false},"spellcheck":{"dictionaries":[],"use_spelling_service":false}})";
  // These go to the program as they are, with no shell between, so the angle brackets and
  // semicolon-like characters need no quoting. Port 0 lets the system pick a free debugging port,
  // which keeps browsers running side by side from clashing; the number chosen is read back below.
  std::vector<std::string> argv = {program.string(),
                                   "--headless=new",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   // The browser's own background requests (updates, components,
                                   // safe browsing, metrics, sync, ...) are off: each would be a
                                   // refused line of the Activity Log, the agent's doing none of them.
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-component-extensions-with-background-pages",
                                   "--disable-default-apps",
                                   "--disable-sync",
                                   "--disable-domain-reliability",
                                   "--disable-client-side-phishing-detection",
                                   "--disable-breakpad",
                                   "--metrics-recording-only",
                                   "--no-pings",
                                   "--disable-features=MediaRouter,OptimizationHints,Translate,AutofillServerCommunication,"
                                   "CertificateTransparencyComponentUpdater,OptimizationGuideModelDownloading",
                                   "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                   // The test sites' certificate is the tests' own CA's, for 127.0.0.1.
                                   "--ignore-certificate-errors",
                                   "--user-data-dir=" + data.string(),
                                   "--remote-debugging-port=0",
                                   "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
                                   // Loopback goes through the proxy too.
                                   "--proxy-bypass-list=<-loopback>",
                                   "--load-extension=" + extension_dir.string(),
                                   "--disable-extensions-except=" + extension_dir.string()};
  // Its sandbox needs a user of its own; root (in the tests' namespace) has none.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  // The page is a positional argument, not a switch, and follows every switch, including the
  // sandbox one added just above.
  argv.push_back(first_page);
  Env env = current_env();
  process_ = std::make_unique<Subprocess>(argv, env);
  // Chromium writes this file into its user data folder once the debugging port is open, with the
  // port number on the first line.
  const fs::path port_file = data / "DevToolsActivePort";
  // A slow start shows as a missing, empty or half-written file; each makes the check return false
  // and be tried again.
  bool up = eventually(
      [&] {
        auto text = chromium_detail::read_all(port_file);
        auto line = text.substr(0, text.find('\n'));
        // Without the newline the number may be cut short: "412" could be the start of "41234\n".
        // Only a finished line reaches stoi, so "41234\n/devtools/…" gives 41234.
        if (line.empty() || text.find('\n') == std::string::npos) return false;
        debugging_port_ = static_cast<std::uint16_t>(std::stoi(line));
        return true;
      },
      std::chrono::seconds(90));
  // The browser may still be running at this point; process_ keeps it, and the destructor ends it.
  if (!up) return "Chromium did not open its debugging port within 90 s";
  return {};
}

std::string Chromium::attach_extension(const std::filesystem::path& node, std::uint16_t relay_port,
                                       const std::string& token, const std::string& tab_url) {
  // The .mjs ending makes Node treat the script as a module, which its top-level await needs.
  const auto script = profile_.path() / "attach.mjs";
  std::ofstream(script) << chromium_detail::kAttachScript;
  // The order matches the script's destructuring of process.argv after the first two entries. An
  // empty tab_url is still passed, and the script then takes the first tab that is not an
  // extension page.
  Subprocess driver(
      {node.string(), script.string(), std::to_string(debugging_port_), std::to_string(relay_port), token, tab_url},
      current_env());
  // Longer than the 60 s deadline of the script's own polling loops, so that a worker that never
  // appears is reported by the script itself with exit status 2.
  auto status = driver.wait(std::chrono::seconds(90));
  auto out = driver.read_stdout();
  if (!status) return "the extension driver did not end within 90 s";
  // The script prints its reason before it exits, so status 2 reads "the extension driver failed
  // (2): the extension has no service worker".
  if (*status != 0) return "the extension driver failed (" + std::to_string(*status) + "): " + out;
  return {};
}

// Runs before the members are destroyed, so the browser is ended while its profile folder still
// exists; profile_ is declared before process_ and is removed last.
Chromium::~Chromium() {
  if (!process_) return;
  process_->signal(SIGTERM);
  // SIGTERM lets the browser close its helper processes itself; SIGKILL comes only after 20 s
  // without an exit. The wait that follows collects the killed process, or returns the stored
  // status at once if it had already ended.
  if (!process_->wait(std::chrono::seconds(20))) process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(20));
}

}  // namespace kelo::test
