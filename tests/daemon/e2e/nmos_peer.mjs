// Node-side peers of the NMOS story (nmos_story.py), run on the network's peer side:
//   node nmos_peer.mjs watch <host> <web port>
//     the official CometD client subscribes "/ravenna/status", prints "SUBSCRIBED" and then
//     each message's data as one JSON line; ends when its standard input closes.
//   node nmos_peer.mjs sdp
//     parses the SDP text on standard input with sdp-transform and prints it as JSON.

import {newClient} from "../../common/cometd_official.mjs";
import transform from "sdp-transform";

const [mode, host, port] = process.argv.slice(2);
const readAll = () => new Promise((resolve) => {
    let text = "";
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", (d) => text += d);
    process.stdin.on("end", () => resolve(text));
});

if (mode === "sdp") {
    process.stdout.write(JSON.stringify(transform.parse(await readAll())) + "\n");
} else if (mode === "watch") {
    const client = newClient(Number(port), "websocket", host);
    const hs = await new Promise((r) => client.handshake(r));
    if (hs.successful !== true) {
        console.log("HANDSHAKE FAILED " + JSON.stringify(hs));
        process.exit(1);
    }
    const sub = await new Promise((r) => client.subscribe("/ravenna/status",
        (m) => process.stdout.write(JSON.stringify(m.data) + "\n"), r));
    if (sub.successful !== true) {
        console.log("SUBSCRIBE FAILED " + JSON.stringify(sub));
        process.exit(1);
    }
    console.log("SUBSCRIBED");
    await readAll();
    await new Promise((r) => client.disconnect(r));
    process.exit(0);
} else {
    console.error("usage: nmos_peer.mjs watch <host> <port> | sdp");
    process.exit(2);
}
