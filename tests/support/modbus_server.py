#!/usr/bin/python3
# Debian's pymodbus as a module's peer for the tests: a Modbus TCP server
# (framing "socket") or an RTU-over-TCP server (framing "rtu", pymodbus's
# RTU framer on a TCP socket) on HOST and a free port, unit 1 holding the
# module's two registers (25.00 and 60.00); "any-unit": every unit id
# served, as a gateway in front of one device does. Prints "HOST PORT" once it
# listens; ends on SIGTERM.
import asyncio
import logging
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer


async def main(framing, host, any_unit):
    registers = ModbusSequentialDataBlock(0, [2500, 6000] + [0] * 30)
    unit = ModbusSlaveContext(hr=registers, ir=registers, zero_mode=True)
    context = ModbusServerContext(slaves=unit, single=True) if any_unit else ModbusServerContext(slaves={1: unit}, single=False)
    framer = ModbusRtuFramer if framing == "rtu" else ModbusSocketFramer
    server = ModbusTcpServer(context, framer, None, (host, 0), allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(host, port, flush=True)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    await stop
    await server.server_close()
    task.cancel()


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", "any-unit" in sys.argv[3:]))
