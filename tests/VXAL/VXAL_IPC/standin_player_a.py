#!/usr/bin/python3
"""Stand-in player: the far end of the FIFO IPC, written from the block layout alone.

Usage: standin_player_a.py OWN_ID PEER_ID

It owns /tmp/VXAL_IPC_Request_<OWN_ID> (requests to it) and /tmp/VXAL_IPC_Answer_<OWN_ID>
(its answers), and talks to the peer through the peer's two FIFOs. Every block is
struct '<IIIi' (size including the 16-byte header, SeqId, MsgId, Result) and the payload.

Commands on stdin, one per line:
  answer MSG RESULT DELAY_MS HEX|-   answer requests with MSG so (after DELAY_MS)
  silent MSG                         never answer MSG
  stale MSG                          answer MSG first with the previous SeqId, then right
  send MSG HEX|-                     send a request, report the answer ("answer none": none in 2 s)
  raw HEX                            write the bytes as they are to the peer's request FIFO
  quit
Reports on stdout: "ready", "ok" after each command but send, "answer ..." for send, and
"request size=S seq=Q msg=M result=R payload=HEX" for every request read (a lone byte
reads as size=1 with the byte as payload).
"""

import os
import select
import stat
import struct
import sys
import threading
import time

HEADER = struct.Struct('<IIIi')
MAX_PAYLOAD = 2048

out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


def open_fifo(path):
    if not os.path.exists(path):
        try:
            os.mkfifo(path, 0o666)
            os.chmod(path, 0o666)
        except FileExistsError:
            pass
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    if not stat.S_ISFIFO(os.fstat(fd).st_mode):
        raise SystemExit(path + ' is not a FIFO')
    return fd


def fields(size, seq, msg, result, payload):
    return 'size=%d seq=%d msg=%d result=%d payload=%s' % (size, seq, msg, result, payload.hex() or '-')


def read_some(fd, n):
    try:
        return os.read(fd, n)
    except BlockingIOError:
        return b''


class Player:
    def __init__(self, own, peer):
        self.own_request = open_fifo('/tmp/VXAL_IPC_Request_%d' % own)
        self.own_answer = open_fifo('/tmp/VXAL_IPC_Answer_%d' % own)
        self.peer_request = open_fifo('/tmp/VXAL_IPC_Request_%d' % peer)
        self.peer_answer = open_fifo('/tmp/VXAL_IPC_Answer_%d' % peer)
        self.script = {}
        self.lock = threading.Lock()
        self.seq = 0
        self.running = True

    # Serving the requests sent to us.
    def serve(self):
        while self.running:
            ready, _, _ = select.select([self.own_request], [], [], 0.2)
            if not ready:
                continue
            head = read_some(self.own_request, HEADER.size)
            if not head:
                continue
            if len(head) < HEADER.size:
                say('request ' + fields(len(head), 0, 0, 0, head))
                continue
            size, seq, msg, result = HEADER.unpack(head)
            payload = b''
            if size > HEADER.size:
                payload = read_some(self.own_request, min(size - HEADER.size, 65536))
            say('request ' + fields(size, seq, msg, result, payload))
            with self.lock:
                action = self.script.get(msg, ('answer', 0, payload, 0))
            if action[0] == 'silent':
                continue
            if action[0] == 'stale':
                self.write_answer(seq - 1, msg, 0, payload)
                self.write_answer(seq, msg, 0, payload)
                continue
            _, res, data, delay_ms = action
            if delay_ms:
                time.sleep(delay_ms / 1000.0)
            self.write_answer(seq, msg, res, data)

    def write_answer(self, seq, msg, result, payload):
        os.write(self.own_answer, HEADER.pack(HEADER.size + len(payload), seq & 0xffffffff, msg, result) + payload)

    # Our own requests to the peer.
    def send(self, msg, payload):
        self.seq += 1
        os.write(self.peer_request, HEADER.pack(HEADER.size + len(payload), self.seq, msg, 0) + payload)
        ready, _, _ = select.select([self.peer_answer], [], [], 2.0)
        if not ready:
            return 'answer none'
        head = read_some(self.peer_answer, HEADER.size)
        if len(head) < HEADER.size:
            return 'answer none'
        size, seq, rmsg, result = HEADER.unpack(head)
        data = b''
        if size > HEADER.size:
            data = read_some(self.peer_answer, min(size - HEADER.size, MAX_PAYLOAD))
        return 'answer ' + fields(size, seq, rmsg, result, data)


def unhex(text):
    return b'' if text == '-' else bytes.fromhex(text)


def main():
    player = Player(int(sys.argv[1]), int(sys.argv[2]))
    server = threading.Thread(target=player.serve, daemon=True)
    server.start()
    say('ready')
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        op = words[0]
        if op == 'quit':
            break
        if op == 'send':
            say(player.send(int(words[1]), unhex(words[2])))
            continue
        if op == 'answer':
            with player.lock:
                player.script[int(words[1])] = ('answer', int(words[2]), unhex(words[4]), int(words[3]))
        elif op == 'silent':
            with player.lock:
                player.script[int(words[1])] = ('silent',)
        elif op == 'stale':
            with player.lock:
                player.script[int(words[1])] = ('stale',)
        elif op == 'raw':
            os.write(player.peer_request, unhex(words[1]))
        say('ok')
    player.running = False
    server.join(2.0)


if __name__ == '__main__':
    main()
