// The official CometD client subscribed to "/ravenna/settings" of a device on another
// host: prints "SUBSCRIBED" once it listens, then "MSG <data as JSON>" per message.
// Given a settings message, it publishes that on "/service/ravenna/settings" instead,
// prints "REPLY <the reply's successful and error as JSON>" and ends.
//   node palund_settings_client.mjs <host> <port> [<settings message as JSON>]

import {newClient} from "../../../common/cometd_official.mjs";

const [host, port, settings] = process.argv.slice(2);
const c = newClient(Number(port), "long-polling", host);
const hs = await new Promise((r) => c.handshake(r));
if (hs.successful !== true) {
    console.log("HANDSHAKE FAILED");
    process.exit(1);
}
if (settings !== undefined) {
    const reply = await new Promise((r) => c.publish("/service/ravenna/settings", JSON.parse(settings), r));
    console.log("REPLY " + JSON.stringify({successful: reply.successful, error: reply.error}));
    await new Promise((r) => c.disconnect(r));
    process.exit(0);
}
const sub = await new Promise((r) => c.subscribe("/ravenna/settings", (m) => console.log("MSG " + JSON.stringify(m.data)), r));
console.log(sub.successful === true ? "SUBSCRIBED" : "SUBSCRIBE FAILED");
