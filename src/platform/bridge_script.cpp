#include "platform/bridge.hpp"

namespace kelo {

// Runs before any page script. Calls carry a numeric id; the shell answers by
// calling __answer, and pushes events through __event. Handlers are kept here,
// the shell only needs to know which event names have listeners.
const char* const kBridgeScript = R"JS((function () {
  if (window.__KELO_SHELL__) return;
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
})();)JS";

}  // namespace kelo
