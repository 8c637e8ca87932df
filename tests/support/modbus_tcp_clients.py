#!/usr/bin/python3
"""Debian's pymodbus as Modbus TCP clients for the tests: several at once,
each reading its own registers of its own unit in a loop, and checking every
reply against the registers the simulator holds. Prints "ok N" per client,
or "wrong ..." for each reply that belongs to another request."""
import argparse
import threading

from pymodbus.client import ModbusTcpClient


def client(index, args, registers, results):
    unit = args.units[index % len(args.units)]
    start, count = [(0, 2), (0, 1), (1, 1), (0, 2)][index % 4]
    expected = registers[start:start + count]
    c = ModbusTcpClient(args.host, port=args.port, timeout=10)
    if not c.connect():
        results[index] = "no connection"
        return
    good = 0
    for _ in range(args.count):
        r = c.read_holding_registers(start, count, slave=unit)
        if r.isError() or list(r.registers) != expected:
            results[index] = f"wrong {unit} {start} {count}: {r}"
            c.close()
            return
        good += 1
    c.close()
    results[index] = f"ok {good}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--units", type=lambda s: [int(u) for u in s.split(",")], required=True)
    parser.add_argument("--registers", type=lambda s: [int(v) for v in s.split(",")], required=True)
    args = parser.parse_args()
    results = [None] * args.clients
    threads = [threading.Thread(target=client, args=(i, args, args.registers, results)) for i in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        print(r, flush=True)


main()
