// Drives the official CometD JavaScript client (cometd + cometd-nodejs-client) against our
// Bayeux server over one transport.
//   node official_client.mjs <test_server> <long-polling|callback-polling|websocket> [session_seconds]
//   node official_client.mjs <test_server> <transport> fanout <subscribers> <seconds>
//     continuous publications (10 in flight) to the subscribers for the given time; every
//     subscriber must receive every publication, and no connect may fail or time out.
// The client swallows exceptions thrown in its callbacks, so every check runs outside them.

import {checker, jsonpFailures, newClient as clientOn, sleep, startServer, waitFor} from "../common/cometd_official.mjs";

const [serverPath, transport, sessionArg, fanoutSubscribers, fanoutSeconds] = process.argv.slice(2);
const fanout = sessionArg === "fanout";
const sessionSeconds = fanout ? 0 : Number(sessionArg || 0);
const {check, failures: failureCount} = checker(transport);
const {server, port} = await startServer(serverPath);

console.log(`server on port ${port}`);
const newClient = () => clientOn(port, transport);

if (fanout) {
    await runFanout(Number(fanoutSubscribers), Number(fanoutSeconds));
    server.stdin.end();
    server.kill();
    console.log(failureCount() === 0 ? "PASS" : `${failureCount()} failure(s)`);
    process.exit(failureCount() === 0 ? 0 : 1);
}

async function runFanout(count, seconds) {
    const subscribers = [];
    for (let i = 0; i < count; ++i) {
        const c = newClient();
        const s = {client: c, seen: new Set(), handshakes: 0, connectsFailed: 0};
        c.addListener("/meta/handshake", (m) => { if (m.successful) s.handshakes++; });
        c.addListener("/meta/connect", (m) => { if (!m.successful) s.connectsFailed++; });
        const h = await new Promise((r) => c.handshake(r));
        check(h.successful === true, `subscriber ${i} handshake`);
        const sub = await new Promise((r) => c.subscribe("/echo", (m) => s.seen.add(m.data.seq), r));
        check(sub.successful === true, `subscriber ${i} subscribe`);
        subscribers.push(s);
    }
    const publisher = newClient();
    await new Promise((r) => publisher.handshake(r));
    // Publications go out back to back, at most 10 unacknowledged, for the whole time.
    let seq = 0, acked = 0, publishFailures = 0;
    const deadline = Date.now() + seconds * 1000;
    await new Promise((done) => {
        let inFlight = 0;
        const next = () => {
            while (inFlight < 10 && Date.now() < deadline) {
                inFlight++;
                publisher.publish("/service/echo", {seq: seq++}, (m) => {
                    inFlight--;
                    if (m.successful) acked++; else publishFailures++;
                    next();
                });
            }
            if (inFlight === 0 && Date.now() >= deadline) done();
        };
        next();
        // A publish whose answer never comes must not hang the test.
        setTimeout(done, seconds * 1000 + 20000);
    });
    check(publishFailures === 0 && acked === seq, `every publish acknowledged (${acked} of ${seq})`);
    const all = () => subscribers.every((s) => s.seen.size === seq);
    // The last publications reach a held poll at once; allow a loaded machine its time.
    await waitFor(all, 20000);
    subscribers.forEach((s, i) => {
        check(s.seen.size === seq, `subscriber ${i} received ${s.seen.size} of ${seq} publications`);
        check(s.handshakes === 1 && s.connectsFailed === 0,
              `subscriber ${i}: no failed connect (${s.connectsFailed}), no new handshake (${s.handshakes})`);
    });
    check(seq > 100, `publications flowed (${seq})`);
    for (const s of subscribers) await new Promise((r) => s.client.disconnect(r));
    await new Promise((r) => publisher.disconnect(r));
}

const cometd = newClient();
let handshakes = 0;
let connectsOk = 0;
let connectsFailed = 0;
cometd.addListener("/meta/handshake", (m) => { if (m.successful) handshakes++; });
cometd.addListener("/meta/connect", (m) => { if (m.successful) connectsOk++; else connectsFailed++; });
// How long the server holds each connect that it may hold (the client's first one asks for
// an answer at once), against the timeout it advised.
const holds = [];
// A held connect longer than this many advised timeouts is a hold the server lost.
const HOLD_HANG_FACTOR = 10;
let advisedTimeout = 0;
const connectSent = new Map();
cometd.registerExtension("holds", {
    outgoing(m) {
        if (m.channel === "/meta/connect" && !(m.advice && m.advice.timeout === 0)) connectSent.set(m.id, Date.now());
        return m;
    },
    incoming(m) {
        if (m.channel === "/meta/handshake" && m.advice) advisedTimeout = m.advice.timeout;
        if (m.channel === "/meta/connect" && connectSent.has(m.id)) {
            holds.push(Date.now() - connectSent.get(m.id));
            connectSent.delete(m.id);
        }
        return m;
    },
});

const handshake = await new Promise((r) => cometd.handshake(r));
check(handshake.successful === true, "handshake successful");
check(typeof handshake.clientId === "string" && /^0x[0-9a-f]+-\d+$/.test(handshake.clientId),
      `clientId has the shape address-number (${handshake.clientId})`);
check(cometd.getTransport() && cometd.getTransport().type === transport, "negotiated transport");

const received = [];
// Every "/echo" message that arrives, subscribed or not: the client drops deliveries for a
// subscription it removed, so only an extension shows what the server still sends.
const arrived = [];
cometd.registerExtension("arrivals", {incoming(m) { if (m.channel === "/echo") arrived.push(m); return m; }});
let subscription;
const subscribed = await new Promise((r) => { subscription = cometd.subscribe("/echo", (m) => received.push(m), r); });
check(subscribed.successful === true, "subscribe successful");

const published = await new Promise((r) => cometd.publish("/service/echo", {n: 1, text: "a\"b"}, r));
check(published.successful === true, "publish to the service successful");
check(await waitFor(() => received.length >= 1, 15000), "service publication received");
check(received.length >= 1 && received[0].channel === "/echo" && received[0].data.n === 1 &&
      received[0].data.text === "a\"b", "publication carries channel and data");
check(arrived.some((m) => m.data.n === 1), "the arrivals extension sees deliveries too");

// One request of several messages: each gets its reply (one answer carries them all).
const batchReplies = [];
cometd.batch(() => {
    cometd.publish("/service/echo", {n: 10}, (m) => batchReplies.push(m));
    cometd.publish("/service/fail", {}, (m) => batchReplies.push(m));
    cometd.publish("/service/echo", {n: 11}, (m) => batchReplies.push(m));
});
check(await waitFor(() => batchReplies.length === 3, 15000), `every reply of a batch arrived (${batchReplies.length} of 3)`);
check(batchReplies.filter((m) => m.successful).length === 2, "the batch's replies are each the message's own");
check(await waitFor(() => received.some((m) => m.data.n === 11), 15000), "publications of a batch delivered");

const failed = await new Promise((r) => cometd.publish("/service/fail", {}, r));
check(failed.successful === false && failed.error === "test failure", "service failure becomes the reply's error");

// What the server does not serve is refused, not acknowledged: a service channel no service
// serves, a broadcast channel (only the server publishes there), a meta channel pattern.
const nosuch = await new Promise((r) => cometd.publish("/service/nosuch", {}, r));
check(nosuch.successful === false && nosuch.error === "404::unknown channel",
      `publish to an unknown service channel refused (${JSON.stringify(nosuch)})`);
const broadcast = await new Promise((r) => cometd.publish("/elsewhere", {n: 4}, r));
check(broadcast.successful === false && broadcast.error === "403::publish denied",
      `publish to a broadcast channel refused (${JSON.stringify(broadcast)})`);
const metaSubscribed = await new Promise((r) => cometd.subscribe("/meta/**", () => {}, r));
check(metaSubscribed.successful === false, `subscribe to /meta/** refused (${JSON.stringify(metaSubscribed)})`);
const serviceSubscribed = await new Promise((r) => cometd.subscribe("/service/**", () => {}, r));
check(serviceSubscribed.successful === false, `subscribe to /service/** refused (${JSON.stringify(serviceSubscribed)})`);

// A second client sees what the first publishes through "/service/others"; the first does not.
// Two callback-polling clients in one window would share callback names (each transport
// counts its own from 0), and the answer to one client's request would reach the other's.
const other = transport === "callback-polling" ? clientOn(port, "long-polling") : newClient();
const otherReceived = [];
await new Promise((r) => other.handshake(r));
await new Promise((r) => other.subscribe("/echo", (m) => otherReceived.push(m), r));
const before = received.length;
await new Promise((r) => cometd.publish("/service/others", {n: 2}, r));
check(await waitFor(() => otherReceived.some((m) => m.data.n === 2), 15000), "other client receives the publication");
await sleep(500);
check(received.length === before, "sender left out");
await new Promise((r) => other.disconnect(r));

if (sessionSeconds > 0) {
    const deadline = Date.now() + sessionSeconds * 1000;
    let n = 100;
    while (Date.now() < deadline) {
        await sleep(Math.min(10000, Math.max(0, deadline - Date.now())));
        const mark = ++n;
        await new Promise((r) => cometd.publish("/service/echo", {n: mark}, r));
        check(await waitFor(() => received.some((m) => m.data.n === mark), 15000), `delivery after ${mark - 100} pauses`);
    }
    check(handshakes === 1, `no re-handshake during the session (${handshakes} handshakes)`);
    check(connectsFailed === 0, `no failed connect during the session (${connectsFailed})`);
    check(connectsOk >= 3, `long polls answered (${connectsOk})`);
    // Every hold ends with an answer (no failed connect above); how soon after the advised
    // timeout is the benchmark's (bench/cometd/hold_bench.mjs). This bound only catches a hold
    // the server forgot: a busy machine's slow test processes stretch the others.
    const longest = Math.max(0, ...holds);
    check(holds.length >= 3 && advisedTimeout > 0 && longest <= HOLD_HANG_FACTOR * advisedTimeout,
          `held connects answered (${holds.length} holds, longest ${longest} ms; advised ${advisedTimeout} ms, ` +
          `bound ${HOLD_HANG_FACTOR}x)`);
}

const unsubscribed = await new Promise((r) => cometd.unsubscribe(subscription, r));
check(unsubscribed.successful === true, "unsubscribe successful");
await new Promise((r) => cometd.publish("/service/echo", {n: 3}, r));
await sleep(1000);
check(!arrived.some((m) => m.data.n === 3), "nothing delivered after unsubscribe");

const disconnected = await new Promise((r) => cometd.disconnect(r));
check(disconnected.successful === true, "disconnect successful");
check(jsonpFailures.length === 0, "every script answer well-formed " + jsonpFailures.join(" | "));

server.stdin.end();
server.kill();
console.log(failureCount() === 0 ? "PASS" : `${failureCount()} failure(s)`);
process.exit(failureCount() === 0 ? 0 : 1);
