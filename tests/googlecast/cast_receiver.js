// A scripted Cast receiver on npm castv2's TLS Server, for the channel tests;
// cast_media_receiver.js builds on it (startReceiver with its own handlers).
//   node cast_receiver.js <certificate.pem> <key.pem> [port]
// Prints one JSON line per event on stdout:
//   {"event":"listening","port":N}           once castv2's schema has loaded
//   {"event":"connection","count":N}         a sender connected (TLS up)
//   {"event":"message","src":..,"dst":..,"ns":..,"data":..}
//   {"event":"closed"}                       a sender's connection ended
// Reads one JSON command per line on stdin:
//   {"cmd":"send","src":..,"dst":..,"ns":..,"data":..}   to the newest sender
//   {"cmd":"launch","mode":"status"|"error"|"silent","transportId":..,"sessionId":..}
//   {"cmd":"pong","on":true|false}          answer PINGs (default on)
//   {"cmd":"refuse","count":N}              drop the next N TCP connections before TLS
//   {"cmd":"raw","hex":..}                  write raw bytes to the newest sender's TLS stream
//   {"cmd":"drop"}                          close every sender connection (TLS close)
'use strict';
const fs = require('fs');
const readline = require('readline');
const castv2 = require('castv2');
const proto = require('castv2/lib/proto');

const HEARTBEAT = 'urn:x-cast:com.google.cast.tp.heartbeat';
const RECEIVER = 'urn:x-cast:com.google.cast.receiver';

function emit(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

// Starts the receiver with the certificate and key named on the command line.
// options: transportId, sessionId and displayName of the launched application;
// onMessage(server, client, src, ns, m) for each JSON payload; onCommand(c)
// for the stdin commands this file does not know.
function startReceiver(options) {
  const o = Object.assign({transportId: 'web-7', sessionId: 'session-7', displayName: 'Test'}, options || {});
  let answerPings = true;
  let launchMode = 'status';
  let transportId = o.transportId;
  let sessionId = o.sessionId;
  let refuse = 0;
  let connections = 0;
  let newest = null;

  const server = new castv2.Server({
    cert: fs.readFileSync(process.argv[2]),
    key: fs.readFileSync(process.argv[3]),
  });

  server.server.on('connection', (socket) => {
    if (refuse > 0) {
      refuse--;
      socket.destroy();
    }
  });
  server.server.on('secureConnection', (socket) => {
    connections++;
    newest = socket.remoteAddress + ':' + socket.remotePort;
    emit({event: 'connection', count: connections});
    socket.once('close', () => emit({event: 'closed'}));
  });

  server.on('message', (client, src, dst, ns, data) => {
    const text = Buffer.isBuffer(data) ? data.toString('base64') : data;
    emit({event: 'message', src: src, dst: dst, ns: ns, data: text});
    if (ns === HEARTBEAT && text.includes('"PING"') && answerPings) {
      server.send(client, dst, src, HEARTBEAT, JSON.stringify({type: 'PONG'}));
    }
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (!m || typeof m !== 'object') return;
    if (ns === RECEIVER && m.type === 'LAUNCH') {
      if (launchMode === 'status') {
        server.send(client, 'receiver-0', src, RECEIVER, JSON.stringify({
          type: 'RECEIVER_STATUS', requestId: m.requestId,
          status: {applications: [{appId: m.appId, displayName: o.displayName, transportId: transportId,
                                   sessionId: sessionId}]}}));
      } else if (launchMode === 'error') {
        server.send(client, 'receiver-0', src, RECEIVER,
                    JSON.stringify({type: 'LAUNCH_ERROR', requestId: m.requestId, reason: 'NOT_FOUND'}));
      }
    }
    if (o.onMessage) o.onMessage(server, client, src, ns, m);
  });

  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => {
    let c;
    try { c = JSON.parse(line); } catch (e) { return; }
    if (c.cmd === 'send' && newest && server.clients[newest]) {
      server.send(newest, c.src, c.dst, c.ns, c.data);
    } else if (c.cmd === 'launch') {
      launchMode = c.mode || launchMode;
      transportId = c.transportId || transportId;
      sessionId = c.sessionId || sessionId;
    } else if (c.cmd === 'pong') {
      answerPings = !!c.on;
    } else if (c.cmd === 'refuse') {
      refuse = c.count || 0;
    } else if (c.cmd === 'raw' && newest && server.clients[newest]) {
      server.clients[newest].socket.write(Buffer.from(c.hex, 'hex'));
    } else if (c.cmd === 'drop') {
      for (const id in server.clients) server.clients[id].socket.end();
    } else if (o.onCommand) {
      o.onCommand(c);
    }
    emit({event: 'ack', cmd: c.cmd});
  });
  rl.on('close', () => process.exit(0));

  // castv2 loads its schema asynchronously: listen once it can serialize.
  function whenLoaded() {
    try {
      proto.CastMessage.serialize({protocolVersion: 0, sourceId: 'a', destinationId: 'b', namespace: 'c',
                                   payloadType: 0, payloadUtf8: 'd'});
    } catch (e) {
      setTimeout(whenLoaded, 20);
      return;
    }
    server.listen(Number(process.argv[4] || 0), '127.0.0.1', () => emit({event: 'listening', port: server.server.address().port}));
  }
  whenLoaded();
  return server;
}

module.exports = {startReceiver, emit};

if (require.main === module) startReceiver();
