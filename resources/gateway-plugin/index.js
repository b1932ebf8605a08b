// Kelo's judge inside the gateway: before each call of a tool Kelo names
// (the browser), the call, with its run and session, goes to Kelo's back end
// over loopback, and runs only when Kelo lets it. The gateway lets a call go
// on when a hook throws or answers nothing, so every path below answers, and
// any failure (no answer, a bad one, a timeout, no Kelo) blocks the call with
// its reason.
"use strict";

const http = require("node:http");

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

// What a browser snapshot returned goes to Kelo too, so that a prompt about
// the task's next act can name the element by its label. Nothing waits on
// it: the gateway does not wait for after_tool_call hooks.
function reportSnapshots(api, config, tools) {
  api.on("after_tool_call", (event, ctx) => {
    try {
      const toolName = String((event && event.toolName) || (ctx && ctx.toolName) || "");
      const params = event && event.params && typeof event.params === "object" ? event.params : {};
      if (!tools.includes(toolName) || params.action !== "snapshot" || (event && event.error)) return;
      ask(config, {
        secret: config.secret,
        hook: "after_tool_call",
        runId: String((event && event.runId) || (ctx && ctx.runId) || ""),
        sessionKey: String((ctx && ctx.sessionKey) || ""),
        toolName,
        params,
        result: event && event.result && typeof event.result === "object" ? event.result : {},
      }).catch(() => undefined);
    } catch (e) {
      // A name Kelo does not learn only leaves the prompt without it.
    }
  });
}

module.exports = {
  id: "kelo-judge",
  name: "Kelo's judge",
  register(api) {
    const config = (api && api.pluginConfig) || {};
    const tools = Array.isArray(config.tools) ? config.tools : ["browser"];
    api.on(
      "before_tool_call",
      async (event, ctx) => {
        try {
          const toolName = String((event && event.toolName) || (ctx && ctx.toolName) || "");
          if (!tools.includes(toolName)) return undefined;
          return await ask(config, {
            secret: config.secret,
            hook: "before_tool_call",
            runId: String((event && event.runId) || (ctx && ctx.runId) || ""),
            sessionKey: String((ctx && ctx.sessionKey) || ""),
            toolName,
            params: event && event.params && typeof event.params === "object" ? event.params : {},
          });
        } catch (e) {
          return { block: true, blockReason: "Kelo could not judge this call, so it did not run" };
        }
      },
      { priority: 1000 },
    );
    reportSnapshots(api, config, tools);
  },
};
