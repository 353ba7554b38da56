// What the end-to-end stories in JavaScript share.
import net from "node:net";

// One command on the simulated driver's control socket at path control, one connection each
// (the simulator serves one client at a time); null when it does not answer.
export const driverAt = (control) => (command) => new Promise((resolve) => {
    const s = net.createConnection(control);
    let text = "";
    s.setTimeout(10000, () => { s.destroy(); resolve(null); });
    s.on("data", (d) => {
        text += d;
        if (text.endsWith("\n")) { s.end(); resolve(JSON.parse(text)); }
    });
    s.on("error", () => resolve(null));
    s.write(JSON.stringify(command) + "\n");
});
