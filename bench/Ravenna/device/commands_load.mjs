// Load on the device's request channels through real connections, with the official
// CometD client, printing figures to set beside other CometD servers:
//   1. "update" (the whole state of 64 sinks and 64 sources) asked again as soon as each
//      answer arrives: answers/s, p50/p99 latency, bytes per answer (JSON text of "data");
//   2. configuration messages (an io input rename) through the full routing, each echoed
//      to 10 subscribed clients: messages applied/s with every echo delivered, p50/p99.
//   node commands_load.mjs <commands_load_server> [seconds per phase] [transport]
// transport: websocket (default) or long-polling.

import {newClient, startServer} from "../../../tests/common/cometd_official.mjs";

const [serverPath, secondsArg, transportArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 5);
const transport = transportArg || "websocket";
const {server, port} = await startServer(serverPath);

const connect = async (c) => {
    const hs = await new Promise((r) => c.handshake(r));
    if (!hs.successful) throw new Error("handshake failed");
};
const subscribe = (c, channel, listener) =>
    new Promise((r) => c.subscribe(channel, listener, (m) => (m.successful ? r() : r(Promise.reject(new Error(channel))))));
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const report = (label, latencies, elapsed, extra = "") => {
    const sorted = latencies.slice().sort((a, b) => a - b);
    console.log(`${label}: ${(latencies.length / elapsed).toFixed(0)}/s over ${latencies.length}, ` +
                `p50 ${percentile(sorted, 50).toFixed(2)} ms, p99 ${percentile(sorted, 99).toFixed(2)} ms${extra}`);
};

// 1. update answers.
{
    const c = newClient(port, transport);
    await connect(c);
    let waiting = null;
    let bytes = 0;
    await subscribe(c, "/ravenna/settings", (m) => {
        if (m.data && m.data.path === "$" && waiting) {
            bytes = JSON.stringify(m.data).length;
            const w = waiting;
            waiting = null;
            w();
        }
    });
    const latencies = [];
    const start = performance.now();
    while (performance.now() - start < seconds * 1000) {
        const t = performance.now();
        await new Promise((r) => {
            waiting = r;
            c.publish("/service/ravenna/commands", {command: "update"});
        });
        latencies.push(performance.now() - t);
    }
    report(`update answers (${transport})`, latencies, (performance.now() - start) / 1000, `, ${bytes} B per answer`);
    await new Promise((r) => c.disconnect(r));
}

// 2. configuration messages echoed to 10 subscribers.
{
    const sender = newClient(port, transport);
    await connect(sender);
    const subscribers = [];
    let expected = null, pending = 0, done = null;
    for (let i = 0; i < 10; ++i) {
        const c = newClient(port, transport);
        await connect(c);
        await subscribe(c, "/ravenna/settings", (m) => {
            if (expected && m.data && m.data.value && m.data.value.name === expected && --pending === 0) done();
        });
        subscribers.push(c);
    }
    const latencies = [];
    const start = performance.now();
    for (let n = 0; performance.now() - start < seconds * 1000; ++n) {
        const t = performance.now();
        await new Promise((r) => {
            expected = `Vox ${n}`;
            pending = subscribers.length;
            done = r;
            sender.publish("/service/ravenna/settings", {path: "$.ios[?(@.id=='1')][0].ins[17]", value: {name: expected}});
        });
        latencies.push(performance.now() - t);
    }
    report(`configuration messages echoed to 10 clients (${transport})`, latencies, (performance.now() - start) / 1000);
    for (const c of [sender, ...subscribers]) await new Promise((r) => c.disconnect(r));
}

server.stdin.end();
process.exit(0);
