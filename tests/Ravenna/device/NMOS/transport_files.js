// Transport files written by an independent SDP writer (npm sdp-transform, pinned), as
// a controller would PATCH them: printed as one JSON object of SDP texts.
'use strict';
const transform = require('sdp-transform');

const origin = { username: '-', sessionId: 1311738121, sessionVersion: 1311738122,
                 netType: 'IN', ipVer: 4, address: '192.168.50.11' };
const timing = { start: 0, stop: 0 };
const ptp = [{ clksrc: 'ptp', clksrcExt: 'IEEE1588-2008:00-00-5E-FF-FE-00-01-02:0' }];

function audio(port, payload) {
  return {
    type: 'audio', port, protocol: 'RTP/AVP', payloads: String(payload),
    rtp: [{ payload, codec: 'L24', rate: 48000, encoding: 2 }],
    ptime: 1, tsRefClocks: ptp, mediaClk: { mediaClockName: 'direct', mediaClockValue: 0 },
  };
}

// One stream, its "c=" at session level.
const oneMedia = {
  version: 0, origin, name: 'Stage Left', timing,
  connection: { version: 4, ip: '239.69.10.21/32' },
  media: [Object.assign(audio(5004, 97), {
    sourceFilter: { filterMode: 'incl', netType: 'IN', addressTypes: 'IP4', destAddress: '239.69.10.21', srcList: '192.168.50.11' },
  })],
};

// The same stream on two networks, each section with its own "c=".
const twoMedia = {
  version: 0, origin, name: 'Stage Right', timing,
  groups: [{ type: 'DUP', mids: 'primary secondary' }],
  media: [
    Object.assign(audio(5004, 98), { connection: { version: 4, ip: '239.69.10.31/32' }, mid: 'primary' }),
    Object.assign(audio(5006, 98), { connection: { version: 4, ip: '239.70.10.31/32' }, mid: 'secondary' }),
  ],
};

// No "o=" line at all.
const noOrigin = Object.assign({}, oneMedia, { name: 'No Origin' });
delete noOrigin.origin;

process.stdout.write(JSON.stringify({
  one_media: transform.write(oneMedia),
  two_media: transform.write(twoMedia),
  no_origin: transform.write(noOrigin),
}));
