// Many official CometD clients behind one address (a gateway, a load generator) handshake
// at once while another address floods handshakes that never connect: every client of the
// crowd gets in and connects at its first try, and the flood is still refused. The server's
// clock stands still until the test moves it, so the flood's records stay within their
// expiry however slowly the flood fills the bound; moved past it, they make room again.
//   node handshake_crowd.mjs <test_server> <clients>

import http from "node:http";
import readline from "node:readline";
import {checker, newClient, startServer, waitFor} from "../common/cometd_official.mjs";

const [serverPath, countArg] = process.argv.slice(2);
const count = Number(countArg || 100);
const {check, failures} = checker(`crowd of ${count}`);
const {server, port} = await startServer(serverPath, ["--held-clock"]);
let advanced = 0;
readline.createInterface({input: server.stdout}).on("line", (line) => {
    const m = /^ADVANCED (\d+)$/.exec(line);
    if (m) advanced = Number(m[1]);
});

// The flood: handshakes from 127.0.0.2, as many in a request as the server takes, a few
// requests at a time, for as long as the test runs.
const perRequest = 4;
let flooding = true, floodMade = 0, floodRefused = 0;
const agent = new http.Agent({keepAlive: true, maxSockets: 4, localAddress: "127.0.0.2"});
const floodOne = () => new Promise((resolve) => {
    const body = JSON.stringify(Array.from({length: perRequest}, () =>
        ({channel: "/meta/handshake", version: "1.0", supportedConnectionTypes: ["long-polling"]})));
    const req = http.request({host: "127.0.0.1", port, path: "/cometd/handshake", method: "POST", agent,
                              headers: {"content-type": "application/json", "content-length": body.length}}, (res) => {
        let text = "";
        res.on("data", (d) => text += d);
        res.on("end", () => {
            floodMade += text.split('"successful":true').length - 1;
            floodRefused += text.split('"successful":false').length - 1;
            resolve();
        });
    });
    req.on("error", () => resolve());
    req.end(body);
});
const floodLoop = async () => { while (flooding) await floodOne(); };
const floods = Array.from({length: 4}, floodLoop);
// The flood holds the whole bound before the crowd comes.
check(await waitFor(() => floodRefused > 0, 60000), `the flood filled its room (${floodMade} made)`);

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
// Past the expiry the flood's records make room: its handshakes are made again.
const madeBefore = floodMade;
server.stdin.write("advance 11\n");
check(await waitFor(() => advanced === 11, 10000), "the server's clock moved");
check(await waitFor(() => floodMade > madeBefore, 10000), `the flood gets in once its records expired (${floodMade - madeBefore})`);
flooding = false;
await Promise.all(floods);
await Promise.all(clients.map((c) => new Promise((r) => { c.disconnect(r); setTimeout(r, 5000); })));
console.log(`crowd of ${count}: all connected in ${took} ms`);
agent.destroy();
server.stdin.end();
server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
