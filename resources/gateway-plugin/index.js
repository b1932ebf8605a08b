// Kelo's judge inside the gateway: before each call of a tool Kelo names
// (the browser), the call, with its run and session, goes to Kelo's back end
// over loopback, and runs only when Kelo lets it. The gateway lets a call go
// on when a hook throws or answers nothing, so every path below answers, and
// any failure (no answer, a bad one, a timeout, no Kelo) blocks the call with
// its reason.
"use strict";

const crypto = require("node:crypto");
const http = require("node:http");
// The plugin's version, as its manifest beside it says: Kelo knows which
// plugin it hears from.
const VERSION = String(require("./openclaw.plugin.json").version || "");

// One request per hook event: {secret, hook, runId, sessionKey, toolName,
// params}; Kelo's answer is {block, blockReason}, or {block: false} with the
// arguments the call is to run with (`params`) where Kelo sets them.
function ask(config, body) {
  return new Promise((resolve) => {
    let settled = false;
    const done = (answer) => {
      if (!settled) {
        settled = true;
        resolve(answer);
      }
    };
    const refuse = (why) => done({ block: true, blockReason: "Kelo could not judge this call (" + why + "), so it did not run" });
    try {
      const port = Number(config.port) || 0;
      if (!port || typeof config.secret !== "string" || !config.secret) return refuse("no judge is configured");
      const text = JSON.stringify(body);
      const req = http.request(
        {
          host: "127.0.0.1",
          port,
          method: "POST",
          path: "/hook",
          headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) },
          timeout: Number(config.timeoutMs) || 180000,
        },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("error", (e) => refuse(String(e && e.message ? e.message : e)));
          res.on("end", () => {
            try {
              const answer = JSON.parse(Buffer.concat(chunks).toString("utf8"));
              if (res.statusCode !== 200 || !answer || typeof answer !== "object") return refuse("answer " + res.statusCode);
              if (answer.block === false) {
                const params = answer.params;
                return done(params && typeof params === "object" && !Array.isArray(params) ? { params } : undefined);
              }
              return done({ block: true, blockReason: String(answer.blockReason || "refused by Kelo") });
            } catch (e) {
              return refuse("an answer that is not JSON");
            }
          });
        },
      );
      req.on("timeout", () => {
        req.destroy();
        refuse("no answer in time");
      });
      req.on("error", (e) => refuse(String(e && e.message ? e.message : e)));
      req.end(text);
    } catch (e) {
      refuse(String(e && e.message ? e.message : e));
    }
  });
}

// A hook event of a tool call as Kelo reads it: {secret, hook, runId,
// sessionKey, toolName, params}.
function callOf(config, hook, event, ctx) {
  return {
    secret: config.secret,
    hook,
    runId: String((event && event.runId) || (ctx && ctx.runId) || ""),
    sessionKey: String((ctx && ctx.sessionKey) || ""),
    toolName: String((event && event.toolName) || (ctx && ctx.toolName) || ""),
    params: event && event.params && typeof event.params === "object" ? event.params : {},
  };
}

// Which gateway this is: the digest of the token it runs with (each start
// of a gateway has a new one), never the token itself.
function gatewayMark(api) {
  const token = api && api.config && api.config.gateway && api.config.gateway.auth && api.config.gateway.auth.token;
  return typeof token === "string" && token ? crypto.createHash("sha256").update(token).digest("hex") : "";
}

// Tells Kelo that the hooks are in place in this gateway, until Kelo has
// heard it: Kelo offers the browser only once it has.
function announce(config, body, tries) {
  ask(config, body).then((answer) => {
    if (!answer || answer.block !== true || tries <= 1) return;
    const again = setTimeout(() => announce(config, body, tries - 1), 1000);
    if (again && typeof again.unref === "function") again.unref();
  });
}

module.exports = {
  id: "kelo-judge",
  name: "Kelo's judge",
  version: VERSION,
  register(api) {
    const config = (api && api.pluginConfig) || {};
    const tools = Array.isArray(config.tools) ? config.tools : ["browser"];
    api.on(
      "before_tool_call",
      async (event, ctx) => {
        try {
          const body = callOf(config, "before_tool_call", event, ctx);
          if (!tools.includes(body.toolName)) return undefined;
          return await ask(config, body);
        } catch (e) {
          return { block: true, blockReason: "Kelo could not judge this call, so it did not run" };
        }
      },
      { priority: 1000 },
    );
    // What a call answered: an `open`'s tab id is how Kelo knows the task's
    // tab, and a snapshot's text names the tab's elements for the prompt of
    // the task's next act. The gateway waits for nothing here.
    api.on("after_tool_call", async (event, ctx) => {
      try {
        const body = callOf(config, "after_tool_call", event, ctx);
        if (!tools.includes(body.toolName)) return undefined;
        const result = event && event.result && typeof event.result === "object" ? event.result : {};
        const details = result.details;
        body.error = event && event.error ? String(event.error) : "";
        body.result = body.params.action === "snapshot" && !body.error ? Object.assign({}, result) : {};
        if (details && typeof details === "object" && typeof details.targetId === "string") body.result.targetId = details.targetId;
        await ask(config, body);
      } catch (e) {
        // Nothing to answer: the call has run.
      }
      return undefined;
    });
    announce(config, { secret: config.secret, hook: "plugin_loaded", version: VERSION, gateway: gatewayMark(api) }, 60);
  },
};
