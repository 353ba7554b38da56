// The official CometD JavaScript client (cometd + cometd-nodejs-client) as a test peer:
// starting a test server that prints "PORT <n>", making clients over one transport, and
// bounded waits. Shared by every test that drives our Bayeux server with it.

import {spawn} from "node:child_process";
import http from "node:http";
import readline from "node:readline";
import {adapt} from "cometd-nodejs-client";
import {CometD, LongPollingTransport, CallbackPollingTransport, WebSocketTransport} from "cometd";

adapt();

// Callback polling loads scripts: a minimal document whose <head> fetches each script and
// runs it, accepting only the shape "name(json)". Answers of another shape are collected.
const agent = new http.Agent({keepAlive: true});
export const jsonpFailures = [];
window.document = {
    createElement: () => ({}),
    getElementsByTagName: () => [{
        appendChild(script) {
            http.get(script.src, {agent}, (res) => {
                let body = "";
                res.setEncoding("utf8");
                res.on("data", (d) => body += d);
                res.on("end", () => {
                    const m = /^([A-Za-z0-9_$.]+)\(([\s\S]*)\)$/.exec(body);
                    const type = res.headers["content-type"] || "";
                    if (res.statusCode !== 200 || !m || !type.startsWith("text/javascript") || !window[m[1]]) {
                        jsonpFailures.push(`${res.statusCode} ${type} ${body.slice(0, 200)}`);
                        script.onerror({type: "error"});
                        return;
                    }
                    window[m[1]](m[2]);
                });
            }).on("error", (e) => script.onerror({type: "error " + e.message}));
        },
        removeChild() {},
    }],
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves true once predicate holds, false after ms.
export function waitFor(predicate, ms) {
    return new Promise((resolve) => {
        const start = Date.now();
        const tick = () => {
            if (predicate()) return resolve(true);
            if (Date.now() - start > ms) return resolve(false);
            setTimeout(tick, 20);
        };
        tick();
    });
}

// Starts the server program and resolves with {server, port} once it prints its port.
export async function startServer(path, args = []) {
    const server = spawn(path, args, {stdio: ["pipe", "pipe", "inherit"]});
    const port = await new Promise((resolve, reject) => {
        readline.createInterface({input: server.stdout}).on("line", (line) => {
            if (process.env.COMETD_LOG) console.log("server:", line);
            const m = /PORT (\d+)$/.exec(line);
            if (m) resolve(Number(m[1]));
        });
        server.on("exit", (code) => reject(new Error("test server exited with " + code)));
    });
    return {server, port};
}

const transports = {
    "long-polling": LongPollingTransport,
    "callback-polling": CallbackPollingTransport,
    "websocket": WebSocketTransport,
};

// A client of the server on host:port that uses only the given transport.
export function newClient(port, transport, host = "127.0.0.1") {
    const c = new CometD();
    c.unregisterTransports();
    c.registerTransport(transport, new transports[transport]());
    c.configure({url: `http://${host}:${port}/cometd`, logLevel: process.env.COMETD_LOG || "warn"});
    return c;
}

// check(ok, what) prints each result; failures() counts the failed ones.
export function checker(label) {
    let failed = 0;
    const check = (ok, what) => {
        console.log(`${ok ? "ok  " : "FAIL"} ${label}: ${what}`);
        if (!ok) failed++;
    };
    return {check, failures: () => failed};
}
