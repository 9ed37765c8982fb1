"""RedisStore: leases as Redis keys that expire unless renewed (any number of hosts).

A lease is a hash (token, holder) set only when absent and given a time to
live in milliseconds; renewal and release run as scripts that act only for
the current token. Tokens are the larger of the last one plus one and the
server's clock in microseconds, so they keep growing when a restarted Redis
has lost the last one.

A Redis that comes up empty (new, or restarted without its data) grants
nothing for `grace` seconds: by then every holder from before it has seen
its renewal fail and given up its device.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from urllib.parse import parse_qs, urlsplit

from .fairness import Waiter
from .holder import Holder
from .store import Store, StoreError

try:
    import redis
except ImportError:  # the optional extra: vessik_py[redis]
    redis = None  # type: ignore[assignment]

DEFAULT_GRACE = 30.0
WAITER_LIFE_MS = 5000  # a waiter that stops refreshing its entry leaves the line after this

ACQUIRE = """
local now = redis.call('TIME')
now = tonumber(now[1]) * 1000000 + tonumber(now[2])
local opens = redis.call('GET', KEYS[3])
if not opens then
  opens = now + tonumber(ARGV[3])
  redis.call('SET', KEYS[3], string.format('%.0f', opens))
end
if now < tonumber(opens) then return -1 end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local token = math.max(tonumber(redis.call('GET', KEYS[2]) or '0') + 1, now)
local text = string.format('%.0f', token)
redis.call('SET', KEYS[2], text)
redis.call('HSET', KEYS[1], 'token', text, 'holder', ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return token
"""

RENEW = """
if redis.call('HGET', KEYS[1], 'token') ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
"""

RELEASE = """
if redis.call('HGET', KEYS[1], 'token') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
return 1
"""


def without_password(url: str) -> str:
    """`url` fit to print: a password in it is replaced by ***."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    user = f"{parts.username}:" if parts.username else ":"
    host = parts.netloc.rpartition("@")[2]
    return parts._replace(netloc=f"{user}***@{host}").geturl()


def _holder(fields: dict[bytes, bytes]) -> Holder | None:
    if b"holder" not in fields:
        return None
    return Holder.from_json(json.loads(fields[b"holder"])).granted(int(fields[b"token"]))


class RedisStore(Store):
    def __init__(self, url: str) -> None:
        if redis is None:
            raise StoreError("the redis store needs redis-py: pip install 'vessik_py[redis]'")
        parts = urlsplit(url)
        query = parse_qs(parts.query)
        self.grace = float(query.get("grace", [DEFAULT_GRACE])[0])
        self.url = without_password(url)
        self._prefix = query.get("prefix", ["vessik:farm:"])[0]
        # Short socket limits: a renewal that hangs must not outlive its lease.
        self._redis = redis.Redis.from_url(
            parts._replace(query="").geturl(), socket_timeout=2.0, socket_connect_timeout=2.0
        )
        self._acquire = self._redis.register_script(ACQUIRE)
        self._renew = self._redis.register_script(RENEW)
        self._release = self._redis.register_script(RELEASE)
        self._tickets: dict[str, int] = {}

    def _key(self, name: str) -> str:
        return self._prefix + name

    def _do(self, what, *args, **kwargs):  # type: ignore[no-untyped-def]
        try:
            return what(*args, **kwargs)
        except redis.RedisError as error:
            raise StoreError(f"the lease store {self.url} failed: {error}") from error

    def acquire(self, key: str, holder: Holder, ttl: float) -> int | None:
        if self.grace and ttl > self.grace:
            raise ValueError(f"a lease of {ttl} s is longer than the store's grace of {self.grace} s")
        token = int(
            self._do(
                self._acquire,
                keys=[self._key("lease:" + key), self._key("token"), self._key("opens")],
                args=[json.dumps(holder.to_json()), int(ttl * 1000), int(self.grace * 1e6)],
            )
        )
        return token if token > 0 else None

    def renew(self, key: str, token: int, ttl: float) -> bool:
        return bool(self._do(self._renew, keys=[self._key("lease:" + key)], args=[str(token), int(ttl * 1000)]))

    def release(self, key: str, token: int) -> bool:
        return bool(self._do(self._release, keys=[self._key("lease:" + key)], args=[str(token)]))

    def revoke(self, key: str) -> Holder | None:
        name = self._key("lease:" + key)
        with self._redis.pipeline() as pipe:
            pipe.hgetall(name)
            pipe.delete(name)
            fields, _ = self._do(pipe.execute)
        return _holder(fields)

    def holder(self, key: str) -> Holder | None:
        return _holder(self._do(self._redis.hgetall, self._key("lease:" + key)))

    def held(self, keys: Iterable[str]) -> set[str]:
        keys = list(keys)
        with self._redis.pipeline(transaction=False) as pipe:
            for key in keys:
                pipe.exists(self._key("lease:" + key))
            found = self._do(pipe.execute)
        return {key for key, exists in zip(keys, found) if exists}

    def join_line(self, waiter_id: str, wants: Iterable[str]) -> Waiter:
        wants = frozenset(wants)
        ticket = self._tickets.get(waiter_id)
        if ticket is None or self._do(self._redis.zscore, self._key("line"), waiter_id) is None:
            # New, or its entry was lost with the store's data: a place at the end.
            ticket = int(self._do(self._redis.incr, self._key("ticket")))
            self._tickets[waiter_id] = ticket
            self._do(self._redis.zadd, self._key("line"), {waiter_id: ticket})
        self._do(self._redis.set, self._key("waiter:" + waiter_id), json.dumps(sorted(wants)), px=WAITER_LIFE_MS)
        return Waiter(waiter_id, ticket, wants)

    def line(self) -> list[Waiter]:
        entries = self._do(self._redis.zrange, self._key("line"), 0, -1, withscores=True)
        if not entries:
            return []
        wants = self._do(self._redis.mget, [self._key("waiter:" + name.decode()) for name, _ in entries])
        waiters, gone = [], []
        for (name, ticket), listed in zip(entries, wants):
            if listed is None:
                gone.append(name)
            else:
                waiters.append(Waiter(name.decode(), int(ticket), frozenset(json.loads(listed))))
        if gone:
            self._do(self._redis.zrem, self._key("line"), *gone)
        return waiters

    def leave_line(self, waiter_id: str) -> None:
        self._tickets.pop(waiter_id, None)
        with self._redis.pipeline() as pipe:
            pipe.zrem(self._key("line"), waiter_id)
            pipe.delete(self._key("waiter:" + waiter_id))
            self._do(pipe.execute)

    def close(self) -> None:
        self._redis.close()
