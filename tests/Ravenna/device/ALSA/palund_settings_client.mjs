// The official CometD client subscribed to "/ravenna/settings" of a device on another
// host: prints "SUBSCRIBED" once it listens, then "MSG <data as JSON>" per message.
//   node palund_settings_client.mjs <host> <port>

import {newClient} from "../../../common/cometd_official.mjs";

const [host, port] = process.argv.slice(2);
const c = newClient(Number(port), "long-polling", host);
const hs = await new Promise((r) => c.handshake(r));
if (hs.successful !== true) {
    console.log("HANDSHAKE FAILED");
    process.exit(1);
}
const sub = await new Promise((r) => c.subscribe("/ravenna/settings", (m) => console.log("MSG " + JSON.stringify(m.data)), r));
console.log(sub.successful === true ? "SUBSCRIBED" : "SUBSCRIBE FAILED");
