// Many official CometD clients behind one address (a gateway, a load generator) handshake
// at once while another address floods handshakes that never connect: every client of the
// crowd gets in and connects at its first try, and the flood is still refused.
//   node handshake_crowd.mjs <test_server> <clients>

import http from "node:http";
import {checker, newClient, startServer, waitFor} from "../common/cometd_official.mjs";

const [serverPath, countArg] = process.argv.slice(2);
const count = Number(countArg || 100);
const {check, failures} = checker(`crowd of ${count}`);
const {server, port} = await startServer(serverPath);

// The flood: handshakes from 127.0.0.2, a few at a time, for as long as the crowd comes in.
let flooding = true, floodMade = 0, floodRefused = 0;
const agent = new http.Agent({keepAlive: true, maxSockets: 4, localAddress: "127.0.0.2"});
const floodOne = () => new Promise((resolve) => {
    const body = JSON.stringify([{channel: "/meta/handshake", version: "1.0", supportedConnectionTypes: ["long-polling"]}]);
    const req = http.request({host: "127.0.0.1", port, path: "/cometd/handshake", method: "POST", agent,
                              headers: {"content-type": "application/json", "content-length": body.length}}, (res) => {
        let text = "";
        res.on("data", (d) => text += d);
        res.on("end", () => {
            if (text.includes('"successful":true')) floodMade++;
            else if (text.includes('"successful":false')) floodRefused++;
            resolve();
        });
    });
    req.on("error", () => resolve());
    req.end(body);
});
const floodLoop = async () => { while (flooding) await floodOne(); };
const floods = Array.from({length: 4}, floodLoop);
// The flood holds the whole bound before the crowd comes.
check(await waitFor(() => floodRefused > 0, 30000), `the flood filled its room (${floodMade} made)`);

const started = Date.now();
let handshakesFailed = 0, connected = 0;
const clients = Array.from({length: count}, () => {
    const c = newClient(port, "long-polling");
    let first = true;
    c.addListener("/meta/handshake", (m) => { if (!m.successful) handshakesFailed++; });
    c.addListener("/meta/connect", (m) => {
        if (m.successful && first) connected++;
        first = first && !m.successful;
    });
    c.handshake();
    return c;
});
const allIn = await waitFor(() => connected >= count, 30000);
const took = Date.now() - started;
const refusedBefore = floodRefused;
check(allIn, `every client connected (${connected} of ${count}) in ${took} ms`);
check(handshakesFailed === 0, `no handshake of the crowd refused (${handshakesFailed})`);
await waitFor(() => floodRefused > refusedBefore, 10000);
check(floodRefused > refusedBefore, "the flood is still refused");
flooding = false;
await Promise.all(floods);
await Promise.all(clients.map((c) => new Promise((r) => { c.disconnect(r); setTimeout(r, 5000); })));
console.log(`crowd of ${count}: all connected in ${took} ms`);
agent.destroy();
server.stdin.end();
server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
