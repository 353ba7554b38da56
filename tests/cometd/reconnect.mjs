// A subscriber of the official CometD client whose connections are reset again and again
// (a network blip), with publications before, while and after it reconnects: every
// publication must arrive once and in order, with no new handshake.
//   node reconnect.mjs <test_server> <long-polling|websocket> <cycles>
// The subscriber reaches the server through a TCP relay that can reset every connection
// it carries; the publisher talks to the server directly. The client keeps its default
// time-outs; only its back-off step is shortened so that the cycles run fast.

import net from "node:net";
import {checker, newClient, startServer, waitFor} from "../common/cometd_official.mjs";

const [serverPath, transport, cyclesArg] = process.argv.slice(2);
const cycles = Number(cyclesArg || 50);
const {check, failures} = checker(`${transport} reconnect`);
const {server, port} = await startServer(serverPath);

// The relay: each accepted connection is joined to a new one to the server.
const pairs = new Set();
const relay = net.createServer((downstream) => {
    const upstream = net.connect(port, "127.0.0.1");
    const pair = {downstream, upstream};
    pairs.add(pair);
    downstream.pipe(upstream);
    upstream.pipe(downstream);
    const end = () => {
        pairs.delete(pair);
        downstream.destroy();
        upstream.destroy();
    };
    downstream.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
});
await new Promise((r) => relay.listen(0, "127.0.0.1", r));
// Both ends of every relayed connection end with a reset: the server's next write to
// them fails, and the client sees its connections drop.
const resetAll = () => {
    for (const {downstream, upstream} of pairs) {
        upstream.resetAndDestroy();
        downstream.resetAndDestroy();
    }
    pairs.clear();
};

const subscriber = newClient(relay.address().port, transport);
subscriber.configure({backoffIncrement: 10});
let handshakes = 0, connectsOk = 0;
subscriber.addListener("/meta/handshake", (m) => { if (m.successful) handshakes++; });
subscriber.addListener("/meta/connect", (m) => { if (m.successful) connectsOk++; });
const received = [];
check((await new Promise((r) => subscriber.handshake(r))).successful, "subscriber handshake");
check((await new Promise((r) => subscriber.subscribe("/echo", (m) => received.push(m.data.seq), r))).successful,
      "subscriber subscribe");

const publisher = newClient(port, "long-polling");
check((await new Promise((r) => publisher.handshake(r))).successful, "publisher handshake");
let seq = 0;
const publish = (n) => Promise.all(Array.from({length: n}, () => new Promise((r) => {
    publisher.publish("/service/echo", {seq: seq++}, (m) => r(m.successful));
}))).then((oks) => oks.every(Boolean));

const started = Date.now();
let ok = true;
for (let cycle = 0; cycle < cycles && ok; ++cycle) {
    ok = await publish(3) && ok;                                    // before
    // Reset only once everything sent so far has arrived: a write the server finished
    // into a relay that is then reset would be lost in the relay, not in the server.
    ok = await waitFor(() => received.length === seq, 15000) && ok;
    const reconnected = connectsOk;
    resetAll();
    ok = await publish(3) && ok;                                    // while it is down
    ok = await waitFor(() => connectsOk > reconnected, 15000) && ok;
    ok = await publish(3) && ok;                                    // after
    if (!ok) check(false, `cycle ${cycle}: a publish failed or the subscriber did not come back`);
}
check(await waitFor(() => received.length >= seq, 15000), `every publication arrived (${received.length} of ${seq})`);
check(received.every((s, i) => s === i) && received.length === seq, "each once, in order");
check(handshakes === 1, `no new handshake (${handshakes})`);
console.log(`${cycles} cycles in ${Date.now() - started} ms`);

await new Promise((r) => publisher.disconnect(r));
subscriber.disconnect();
relay.close();
resetAll();
server.stdin.end();
server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
