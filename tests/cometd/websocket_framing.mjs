// The WebSocket transport of our Bayeux server against independent peers: the `ws` npm
// client (pings, fragmented messages, close codes, oversized and non-UTF-8 messages) and a
// raw socket that sends frames breaking one RFC 6455 rule each, every one carrying a
// Bayeux handshake that must never reach the handler.
//   node websocket_framing.mjs <test_server>

import crypto from "node:crypto";
import net from "node:net";
import WebSocket from "ws";
import {checker, startServer, waitFor} from "../common/cometd_official.mjs";

const [serverPath] = process.argv.slice(2);
const {check, failures} = checker("websocket");
const {server, port} = await startServer(serverPath);
const url = `ws://127.0.0.1:${port}/cometd`;
const bound = 10000;  // ms for anything that must arrive

const handshake = JSON.stringify([{channel: "/meta/handshake", version: "1.0", supportedConnectionTypes: ["websocket"]}]);

// Resolves with what happens first: the event's value, or "timeout".
function next(emitter, event, ms = bound) {
    return new Promise((resolve) => {
        const timer = setTimeout(() => resolve("timeout"), ms);
        emitter.once(event, (...args) => {
            clearTimeout(timer);
            resolve(args);
        });
    });
}

async function open() {
    const ws = new WebSocket(url);
    const texts = [];
    ws.on("message", (data, isBinary) => texts.push(isBinary ? "<binary>" : String(data)));
    ws.on("error", () => {});
    const opened = await next(ws, "open");
    check(opened !== "timeout", "connected");
    return {ws, texts};
}

// --- the ws client ----------------------------------------------------------------

{
    const {ws, texts} = await open();
    for (const payload of ["", "keep-alive 1", "x".repeat(125)]) {
        ws.ping(payload);
        const pong = await next(ws, "pong");
        check(pong !== "timeout" && String(pong[0]) === payload, `ping of ${payload.length} bytes answered by a pong with its payload`);
    }
    // A handshake in three fragments with a ping between them.
    const parts = [handshake.slice(0, 10), handshake.slice(10, 30), handshake.slice(30)];
    ws.send(parts[0], {fin: false});
    ws.ping("between");
    ws.send(parts[1], {fin: false});
    ws.send(parts[2], {fin: true});
    const pong = await next(ws, "pong");
    check(pong !== "timeout" && String(pong[0]) === "between", "ping between fragments answered");
    // The reply may come in the same read as the pong: looked for among the messages seen.
    await waitFor(() => texts.length > 0, bound);
    const answer = texts.length ? JSON.parse(texts[0]) : null;
    check(answer && answer[0].channel === "/meta/handshake" && answer[0].successful === true,
        `fragmented handshake reassembled and answered: ${texts.length ? texts[0].slice(0, 120) : "nothing"}`);
    ws.close(1000, "done");
    const closed = await next(ws, "close");
    check(closed !== "timeout" && closed[0] === 1000, `close(1000) echoed: ${closed === "timeout" ? "no close" : closed[0]}`);
    check(texts.length === 1, `one message only: ${texts.length}`);
}

// Each session sends one thing and must see the server's close with the expected code
// (ws reports 1005 for a close without a code, 1006 for a connection cut without one).
const closings = [
    ["close with a private code", (ws) => ws.close(4000, "bye"), 4000],
    ["close without a code", (ws) => ws.close(), 1005],
    ["binary message", (ws) => ws.send(Buffer.from(handshake), {binary: true}), 1002],
    ["text that is not UTF-8", (ws) => ws.send(Buffer.concat([Buffer.from(handshake.slice(0, 20)), Buffer.from([0xc0, 0xaf])]), {binary: false}), 1007],
    ["fragments over the message limit", (ws) => {
        const piece = Buffer.alloc(1024 * 1024, 0x20);
        for (let i = 0; i < 9; ++i) ws.send(piece, {binary: false, fin: false});
        ws.send("]", {fin: true});
    }, 1009],
];
for (const [name, act, code] of closings) {
    const {ws, texts} = await open();
    act(ws);
    const closed = await next(ws, "close");
    check(closed !== "timeout" && closed[0] === code, `${name}: closed with ${closed === "timeout" ? "nothing" : closed[0]}, ${code} expected`);
    check(texts.length === 0, `${name}: nothing answered before the close`);
}

// --- raw frames -------------------------------------------------------------------

function frame(first, payload, masked = true) {
    const body = Buffer.from(payload);
    const n = body.length;
    const head = [first];
    const maskBit = masked ? 0x80 : 0;
    if (n <= 125) head.push(maskBit | n);
    else if (n <= 65535) head.push(maskBit | 126, n >> 8, n & 0xff);
    else throw new Error("long frame");
    if (!masked) return Buffer.concat([Buffer.from(head), body]);
    const key = crypto.randomBytes(4);
    const out = Buffer.from(body);
    for (let i = 0; i < n; ++i) out[i] ^= key[i % 4];
    return Buffer.concat([Buffer.from(head), key, out]);
}
const closeBody = (code, reason = "") => Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason)]);

// Upgrades a raw connection, sends the bytes and collects the server's frames until it
// closes the connection (or the bound passes).
function rawSession(bytes) {
    return new Promise((resolve) => {
        const sock = net.connect(port, "127.0.0.1");
        const key = crypto.randomBytes(16).toString("base64");
        let data = Buffer.alloc(0);
        let upgraded = false;
        const timer = setTimeout(() => finish(false), bound);
        const finish = (ended) => {
            clearTimeout(timer);
            sock.destroy();
            const frames = [];
            let i = 0;
            while (i + 2 <= data.length) {
                let n = data[i + 1] & 0x7f, h = 2;
                if (n === 126) { n = data.readUInt16BE(i + 2); h = 4; }
                if (n === 127) { n = Number(data.readBigUInt64BE(i + 2)); h = 10; }
                frames.push({opcode: data[i] & 0x0f, fin: (data[i] & 0x80) !== 0, payload: data.subarray(i + h, i + h + n)});
                i += h + n;
            }
            resolve({upgraded, ended, frames});
        };
        sock.on("connect", () => sock.write(`GET /cometd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n` +
            `Upgrade: websocket\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`));
        sock.on("data", (d) => {
            data = Buffer.concat([data, d]);
            if (upgraded) return;
            const end = data.indexOf("\r\n\r\n");
            if (end < 0) return;
            const head = data.subarray(0, end).toString();
            const accept = crypto.createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
            upgraded = head.startsWith("HTTP/1.1 101 ") && head.toLowerCase().includes(`sec-websocket-accept: ${accept.toLowerCase()}`);
            data = data.subarray(end + 4);
            sock.write(bytes);
        });
        sock.on("end", () => finish(true));
        sock.on("error", () => finish(true));
    });
}

// The control row first: a valid handshake frame is answered, so a row whose frame reached
// the handler would show its answer.
const valid = await rawSession(Buffer.concat([frame(0x81, handshake), frame(0x88, closeBody(1000))]));
check(valid.upgraded && valid.frames.length === 2 && valid.frames[0].opcode === 1 &&
      JSON.parse(valid.frames[0].payload)[0].successful === true && valid.frames[1].opcode === 8 &&
      valid.frames[1].payload.readUInt16BE(0) === 1000 && valid.ended,
      "raw control row: a valid handshake frame is answered, a close(1000) echoed, then the end");

const rows = [
    ["5.2: RSV1 set without a negotiated extension", frame(0xc1, handshake), 1002],
    ["5.2: RSV3 set without a negotiated extension", frame(0x91, handshake), 1002],
    ["5.2: reserved opcode 0x3", frame(0x83, handshake), 1002],
    ["5.2: reserved control opcode 0xB", frame(0x8b, handshake.slice(0, 100)), 1002],
    ["5.6: binary frame (Bayeux messages are text)", frame(0x82, handshake), 1002],
    ["5.1: a client frame must be masked", frame(0x81, handshake, false), 1002],
    ["5.4: continuation frame without a message", frame(0x80, handshake), 1002],
    ["5.5.1: a close frame's body is a code and a reason, never a message", frame(0x88, Buffer.concat([closeBody(1000), Buffer.from(handshake.slice(0, 100))])), 1000],
    ["5.5: control frames are not fragmented", Buffer.concat([frame(0x09, "ping"), frame(0x81, handshake)]), 1002],
    ["5.5: control frame payload at most 125 bytes", frame(0x89, "p".repeat(126)), 1002],
    ["5.4: a new message inside a fragmented one (after a ping with a handshake, answered by its pong)",
        Buffer.concat([frame(0x89, handshake.slice(0, 100)), frame(0x01, handshake), frame(0x81, handshake)]), 1002],
    ["5.5.1: close body of one byte", frame(0x88, Buffer.from([3])), 1002],
    ["7.4.1: close code 1005 is never sent", frame(0x88, closeBody(1005)), 1002],
    ["7.4.2: close code 2999 is reserved", frame(0x88, closeBody(2999)), 1002],
    ["8.1: text is UTF-8", frame(0x81, Buffer.concat([Buffer.from(handshake), Buffer.from([0xed, 0xa0, 0x80])])), 1007],
    ["5.5.1: a close reason is UTF-8", frame(0x88, Buffer.concat([closeBody(1000), Buffer.from([0xff])])), 1007],
    ["a Bayeux refusal is a close frame, never an HTML page", frame(0x81, "[]"), 1008],
];
for (const [rule, bytes, code] of rows) {
    // The handshake after the bad frame shows that nothing behind it is read either.
    const got = await rawSession(Buffer.concat([bytes, frame(0x81, handshake)]));
    const last = got.frames[got.frames.length - 1];
    const pongs = got.frames.filter((f) => f.opcode === 0xa).length;
    check(got.upgraded && got.frames.length === 1 + pongs && last && last.opcode === 8 && last.fin &&
          last.payload.length >= 2 && last.payload.readUInt16BE(0) === code && got.ended,
          `${rule}: close ${code} and the end; got ${got.frames.map((f) => `op ${f.opcode} ${f.payload.length >= 2 && f.opcode === 8 ? f.payload.readUInt16BE(0) : f.payload.toString().slice(0, 40)}`).join(", ")}${got.ended ? "" : ", not ended"}`);
}

server.stdin.end();
server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
