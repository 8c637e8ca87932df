#!/usr/bin/python3
"""A Modbus server on TCP for the tests: Debian's pymodbus, on a free port
of the given loopback address, which it prints once it listens."""
import argparse
import asyncio

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer


async def serve(args):
    values = [int(v) for v in args.registers.split(",")]
    block = ModbusSequentialDataBlock(0, values + [0] * (100 - len(values)))
    # zero_mode: register 0 is address 0 on the wire, as on the module.
    unit = ModbusSlaveContext(hr=block, ir=block, zero_mode=True)
    # "any": every unit id answered, as a gateway in front of one device does.
    if args.unit == "any":
        context = ModbusServerContext(slaves=unit, single=True)
    else:
        context = ModbusServerContext(slaves={int(args.unit): unit}, single=False)
    framer = ModbusRtuFramer if args.framing == "rtu" else ModbusSocketFramer
    server = ModbusTcpServer(context, framer=framer, address=(args.host, 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("port", server.server.sockets[0].getsockname()[1], flush=True)
    await task


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", choices=["mbap", "rtu"], default="mbap")
    parser.add_argument("--unit", default="1")
    parser.add_argument("--registers", default="2500,6000")
    parser.add_argument("--host", default="127.0.0.1")
    asyncio.run(serve(parser.parse_args()))


main()
