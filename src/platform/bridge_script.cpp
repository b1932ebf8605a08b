#include "platform/bridge.hpp"

#include <nlohmann/json.hpp>

namespace kelo {

namespace bridge_script_detail {

// Runs before any page script. Calls carry a numeric id; the shell answers by
// calling __answer, and pushes events through __event. Handlers are kept here,
// the shell only needs to know which event names have listeners. The
// settings arrive as the text of a JSON object, parsed here, never run.
const char* const kScriptHead = R"JS((function (settingsText) {
  if (window.__KELO_SHELL__) return;
  var settings = Object.freeze(JSON.parse(settingsText));
  var post = function (msg) { window.webkit.messageHandlers.kelo.postMessage(JSON.stringify(msg)); };
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: event }).then(function (eventId) {
      handlers.set(eventId, { event: event, handler: handler });
      return function () {
        if (!handlers.delete(eventId)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      };
    });
  }
  var shell = {
    invoke: invoke,
    listen: listen,
    settings: settings,
    __answer: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event: function (event, payload) {
      handlers.forEach(function (h, eventId) {
        if (h.event !== event) return;
        try { h.handler({ event: event, id: eventId, payload: payload }); }
        catch (e) { console.error('[Event] handler failed', e); }
      });
    }
  };
  Object.defineProperty(window, '__KELO_SHELL__', { value: Object.freeze(shell), writable: false, configurable: false });
})()JS";

// A JavaScript string literal of `text`: JSON's escapes, every character
// outside ASCII escaped, and "<", ">" and "&" too, so no value can close
// the literal, end a line or read as markup wherever the script is placed.
std::string script_string(const std::string& text) {
  std::string quoted = nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace bridge_script_detail

std::string bridge_script(const PageSettings& page) {
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [name, value] : page.values) settings[name] = value;
  std::string text = settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return std::string(bridge_script_detail::kScriptHead) + bridge_script_detail::script_string(text) + ");";
}

}  // namespace kelo
