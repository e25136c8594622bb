"""A small Quarnix protocol client for tests and tools (standard library only).

Frames on TCP: u32 payload length, u16 type, then the body. Datagrams: u16
type, for PING / PLAYER_MOVE / PLUGIN from a client the u32 session token,
then the body. All integers little-endian; strings are a u16 byte count and
the bytes.

    c = Client(port).connect()
    r = c.handshake("alice")          # dict with status, player_uuid, token, ...
    c.sync()                          # asset sync to ASSETS_END, enters the game
    c.chat("hello")
"""
import os
import socket
import struct
import time
import uuid as uuidlib

PROTOCOL_VERSION = 48

HANDSHAKE_REQUEST = 1
HANDSHAKE_RESPONSE = 2
REGISTRY_SYNC = 3
ASSETS_REQUEST = 4
ASSETS_MANIFEST = 5
PING = 6
PONG = 7
CHUNK_REQUEST = 8
CHUNK_DATA = 9
COMMAND_REQUEST = 10
MESSAGE = 12
BLOCK_ACTION = 13
PLAYER_MOVE = 15
PLAYER_STATE = 16
PLAYER_JOIN = 17
PLAYER_LEAVE = 18
WORLD_TIME = 19
GODMODE = 20
SERVER_STATUS = 23
ASSETS_CHUNK = 24
ASSETS_END = 25
PLAYER_RENAME = 26
PLAYER_INVENTORY = 29
HEIGHT_REGION_REQUEST = 36
HEIGHT_REGION_DATA = 37
DIMENSION_INFO = 43
PLUGIN_CHANNELS = 50
PLUGIN = 51
DISCOVERY_REQUEST = 100
DISCOVERY_RESPONSE = 101
DISCOVERY_MAGIC = 0x51554152


class Closed(Exception):
    """The server closed the connection."""


# -- Encoding ------------------------------------------------------------------------

def string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return struct.pack("<H", len(data)) + data


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ValueError("short body")
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values if len(values) > 1 else values[0]

    def bytes(self, count):
        if self.pos + count > len(self.data):
            raise ValueError("short body")
        out = self.data[self.pos:self.pos + count]
        self.pos += count
        return out

    def string(self):
        return self.bytes(self.take("<H")).decode("utf-8", "replace")

    def rest(self):
        out = self.data[self.pos:]
        self.pos = len(self.data)
        return out


def frame(ptype, body=b""):
    return struct.pack("<IH", len(body), ptype) + body


def handshake_request(name, client_uuid, password="", version=PROTOCOL_VERSION):
    return struct.pack("<I", version) + client_uuid + string(name) + string(password)


def player_move_body(x, y, z, vx=0.0, vy=0.0, vz=0.0, yaw=0.0, pitch=0.0, dimension=0, flags=0, sequence=0):
    return struct.pack("<dddfffffHBI", x, y, z, vx, vy, vz, yaw, pitch, dimension, flags, sequence)


def parse_handshake_response(body):
    r = Reader(body)
    out = {"status": r.take("<B"), "player_uuid": r.bytes(16), "world_uuid": r.bytes(16)}
    out["spawn"] = r.take("<ddd")
    out["dimension"] = r.take("<H")
    out["tick_rate"] = r.take("<I")
    out["world_tick"] = r.take("<Q")
    out["token"] = r.take("<I")
    out["size"] = len(body)
    return out


def parse_status(body):
    r = Reader(body)
    return {"state": r.take("<B"), "step": r.take("<H"), "step_count": r.take("<H"), "progress": r.take("<f"),
            "text": r.string(), "asset_hash": r.take("<Q")}


def parse_message(body):
    r = Reader(body)
    return {"kind": r.take("<B"), "name": r.string(), "text": r.string()}


def parse_manifest(body):
    r = Reader(body)
    bundles = []
    for _ in range(r.take("<I")):
        name = r.string()
        key, size, stored, compressed = r.take("<QIIB")
        bundles.append({"name": name, "key": key, "size": size, "stored": stored, "compressed": compressed})
    obsolete = [r.take("<Q") for _ in range(r.take("<I"))]
    return {"bundles": bundles, "obsolete": obsolete}


def parse_chunk(body):
    r = Reader(body)
    index, offset, length = r.take("<III")
    return {"index": index, "offset": offset, "data": r.bytes(length)}


def chunk_request_body(dimension, x, y, z):
    return struct.pack("<Hiii", dimension, x, y, z)


def parse_chunk_data(body):
    """CHUNK_DATA: u16 dimension, i32 x, y, z, u32 raw size (0: plain), then the chunk bytes."""
    out = dict(zip(["dimension", "x", "y", "z", "raw_size"], struct.unpack_from("<HiiiI", body)))
    out["bytes"] = body[18:]
    return out


def parse_world_time(body):
    return dict(zip(["tick", "tick_rate", "tick_duration"], struct.unpack("<QHH", body)))


def parse_move(body):
    r = Reader(body)
    keys = ["x", "y", "z", "vx", "vy", "vz", "yaw", "pitch", "dimension", "flags", "sequence"]
    return dict(zip(keys, r.take("<dddfffffHBI")))


def parse_join(body):
    r = Reader(body)
    out = {"uuid": r.bytes(16), "name": r.string()}
    out["x"], out["y"], out["z"] = r.take("<ddd")
    out["yaw"], out["pitch"] = r.take("<ff")
    out["dimension"] = r.take("<H")
    return out


def parse_rename(body):
    r = Reader(body)
    return {"uuid": r.bytes(16), "name": r.string()}


def parse_channels(body):
    r = Reader(body)
    return [(r.take("<H"), r.string()) for _ in range(r.take("<H"))]


def parse_inventory(body):
    r = Reader(body)
    return [(r.string(), r.string(), r.take("<I")) for _ in range(r.take("<B"))]


# -- Client ----------------------------------------------------------------------------

class Client:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.udp = None
        self.buffer = b""
        self.pending = []  # frames read while waiting for another type
        self.token = 0
        self.player_uuid = None
        self.name = None

    # -- connection ------------------------------------------------------------------
    def connect(self):
        self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self

    def close(self):
        for s in (self.sock, self.udp):
            if s:
                try:
                    s.close()
                except OSError:
                    pass
        self.sock = self.udp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, ptype, body=b""):
        self.sock.sendall(frame(ptype, body))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.time()
        if left <= 0:
            raise TimeoutError("no frame in time")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            raise TimeoutError("no frame in time")
        except ConnectionResetError:
            raise Closed()
        if not data:
            raise Closed()
        self.buffer += data

    def recv(self, timeout=None):
        """The next frame as (type, body)."""
        if self.pending:
            return self.pending.pop(0)
        deadline = time.time() + (timeout if timeout is not None else self.timeout)
        while len(self.buffer) < 6:
            self._fill(deadline)
        length, ptype = struct.unpack_from("<IH", self.buffer, 0)
        while len(self.buffer) < 6 + length:
            self._fill(deadline)
        body = self.buffer[6:6 + length]
        self.buffer = self.buffer[6 + length:]
        return ptype, body

    def expect(self, ptype, timeout=None, keep=True):
        """The body of the next frame of that type; frames of other types are
        kept for later recv calls (or dropped when keep is false)."""
        deadline = time.time() + (timeout if timeout is not None else self.timeout)
        skipped = []
        try:
            for i, (t, body) in enumerate(self.pending):
                if t == ptype:
                    del self.pending[i]
                    return body
            saved, self.pending = self.pending, []
            skipped.extend(saved)
            while True:
                t, body = self.recv(max(0.0, deadline - time.time()))
                if t == ptype:
                    return body
                skipped.append((t, body))
        finally:
            if keep:
                self.pending = skipped + self.pending

    def drain(self, timeout=0.3):
        """Every frame that arrives within `timeout`."""
        out = list(self.pending)
        self.pending = []
        deadline = time.time() + timeout
        while True:
            try:
                out.append(self.recv(max(0.0, deadline - time.time())))
            except TimeoutError:
                return out

    def wait_closed(self, timeout=None):
        """Reads until the server closes; returns the frames seen before."""
        deadline = time.time() + (timeout if timeout is not None else self.timeout)
        seen = []
        while True:
            try:
                seen.append(self.recv(max(0.01, deadline - time.time())))
            except Closed:
                return seen
            if time.time() > deadline:
                raise TimeoutError("connection still open")

    # -- session ---------------------------------------------------------------------------
    def handshake(self, name, client_uuid=None, password="", version=PROTOCOL_VERSION):
        client_uuid = client_uuid or uuidlib.uuid4().bytes
        self.send(HANDSHAKE_REQUEST, handshake_request(name, client_uuid, password, version))
        response = parse_handshake_response(self.expect(HANDSHAKE_RESPONSE))
        if response["status"] == 0:
            self.token = response["token"]
            self.player_uuid = response["player_uuid"]
            self.name = name
        return response

    def status(self, timeout=None):
        return parse_status(self.expect(SERVER_STATUS, timeout))

    def sync(self, asset_hash=0, keys=(), timeout=None):
        """Requests assets and reads the whole sync. Returns a dict with the
        manifest, the bundles' stored bytes by index, the chunk headers in
        arrival order, the registry and channel bodies and the frame order."""
        self.send(ASSETS_REQUEST, struct.pack("<QI", asset_hash, len(keys)) + b"".join(struct.pack("<Q", k) for k in keys))
        deadline = time.time() + (timeout if timeout is not None else self.timeout)
        out = {"order": [], "chunks": [], "stored": {}, "registry": None, "channels": None}
        others = []
        while True:
            try:
                t, body = self.recv(max(0.0, deadline - time.time()))
            except BaseException:
                self.pending = others + self.pending
                raise
            if t in (ASSETS_MANIFEST, ASSETS_CHUNK, REGISTRY_SYNC, PLUGIN_CHANNELS, ASSETS_END):
                out["order"].append(t)
            else:
                others.append((t, body))
                continue
            if t == ASSETS_MANIFEST:
                out["manifest"] = parse_manifest(body)
            elif t == ASSETS_CHUNK:
                c = parse_chunk(body)
                out["chunks"].append((c["index"], c["offset"], len(c["data"])))
                out["stored"][c["index"]] = out["stored"].get(c["index"], b"") + c["data"]
            elif t == REGISTRY_SYNC:
                out["registry"] = body
            elif t == PLUGIN_CHANNELS:
                out["channels"] = parse_channels(body)
            elif t == ASSETS_END:
                self.pending = others + self.pending
                return out

    def join(self, name, **kw):
        """Handshake and asset sync; the session is in game afterwards."""
        response = self.handshake(name, **kw)
        if response["status"] != 0:
            raise AssertionError("handshake refused with status %d" % response["status"])
        status = self.status()
        while status["state"] != 2:
            status = self.status()
        self.sync()
        return response

    def ping(self, value, timeout=None):
        self.send(PING, struct.pack("<Q", value))
        return struct.unpack("<Q", self.expect(PONG, timeout))[0]

    def chat(self, text, to=""):
        self.send(MESSAGE, struct.pack("<B", 0) + string(to) + string(text))

    def message(self, timeout=None):
        return parse_message(self.expect(MESSAGE, timeout))

    def move(self, x, y, z, **kw):
        self.send(PLAYER_MOVE, player_move_body(x, y, z, **kw))

    def rename(self, name, player_uuid=None):
        self.send(PLAYER_RENAME, (player_uuid or self.player_uuid) + string(name))

    # -- datagrams -------------------------------------------------------------------------
    def udp_socket(self):
        if not self.udp:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((self.host, 0))
        return self.udp

    def udp_send(self, ptype, body, token=None):
        head = struct.pack("<H", ptype)
        if ptype in (PING, PLAYER_MOVE, PLUGIN):
            head += struct.pack("<I", self.token if token is None else token)
        self.udp_socket().sendto(head + body, (self.host, self.port))

    def udp_recv(self, timeout=2.0):
        s = self.udp_socket()
        s.settimeout(timeout)
        data, _ = s.recvfrom(2048)
        return struct.unpack_from("<H", data)[0], data[2:]

    def udp_ping(self, value, token=None, timeout=2.0):
        self.udp_send(PING, struct.pack("<Q", value), token)
        deadline = time.time() + timeout
        while True:
            t, body = self.udp_recv(max(0.01, deadline - time.time()))
            if t == PONG:
                return struct.unpack("<Q", body)[0]


def raise_open_files(wanted):
    """Raises this process's descriptor limit (children inherit it)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(max(soft, wanted), hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


def random_uuid():
    return os.urandom(16)
