// How long a Bayeux server holds the "/meta/connect" of idle clients: many official CometD
// clients subscribe and then wait; every held connect's time from request to answer is
// recorded, against the timeout the server advised.
//   node bench/cometd/hold_bench.mjs URL CLIENTS SECONDS [long-polling|websocket]
// Prints clients, held (connects measured), advised_timeout_ms, hold_p50_ms, hold_max_ms,
// over_margin (holds longer than the advised timeout + 500 ms) and connects_failed.

import {CometD, LongPollingTransport, WebSocketTransport} from "cometd";
import {adapt} from "cometd-nodejs-client";

adapt();

const [url, clientsArg, secondsArg, transport = "long-polling"] = process.argv.slice(2);
const count = Number(clientsArg || 200);
const seconds = Number(secondsArg || 20);
const margin = 500;
const holds = [];
let advised = 0, failed = 0;

function makeClient() {
    const c = new CometD();
    c.unregisterTransports();
    c.registerTransport(transport, transport === "websocket" ? new WebSocketTransport() : new LongPollingTransport());
    c.configure({url, logLevel: "warn"});
    const sent = new Map();
    c.registerExtension("hold", {
        outgoing(m) {
            // Only connects the server may hold: the client's first one asks for an answer at once.
            if (m.channel === "/meta/connect" && !(m.advice && m.advice.timeout === 0)) sent.set(m.id, Date.now());
            return m;
        },
        incoming(m) {
            if (m.channel === "/meta/handshake" && m.advice) advised = m.advice.timeout;
            if (m.channel === "/meta/connect") {
                if (!m.successful) failed++;
                const at = sent.get(m.id);
                if (at !== undefined) holds.push(Date.now() - at);
                sent.delete(m.id);
            }
            return m;
        },
    });
    return c;
}

const clients = [];
for (let i = 0; i < count; ++i) {
    const c = makeClient();
    clients.push(c);
    await new Promise((r) => c.handshake(r));
    await new Promise((r) => c.subscribe("/echo", () => {}, r));
}
await new Promise((r) => setTimeout(r, seconds * 1000));
await Promise.all(clients.map((c) => new Promise((r) => { c.disconnect(r); setTimeout(r, 5000); })));
holds.sort((a, b) => a - b);
const p50 = holds.length ? holds[Math.floor(holds.length / 2)] : 0;
const max = holds.length ? holds[holds.length - 1] : 0;
console.log(`clients=${count} transport=${transport} held=${holds.length} advised_timeout_ms=${advised} ` +
            `hold_p50_ms=${p50} hold_max_ms=${max} over_margin=${holds.filter((h) => h > advised + margin).length} ` +
            `connects_failed=${failed}`);
process.exit(0);
