#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

Each seed is a named, valid (or deliberately broken) case of the target's
input layout, described in the target's source. Inputs of crashes that
fuzzing found are kept next to them under their own names (crash-*), and
are not made here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def le32(*v):
    return struct.pack("<%dI" % len(v), *v)


def gray(b):
    return b ^ (b >> 1)


def trigger(source=0, mode=2, timebase=16, position=50, deep=0, alternate=0):
    return struct.pack("<6H", source, mode, timebase, position, deep, alternate)


# ---- socket_reply: calls, then the reply stream --------------------------
VENDOR_IN, VENDOR_OUT, BULK_WRITE, BULK_READ = 0, 1, 2, 3


def calls(*plan):
    out = [len(plan) - 1]
    for kind, length in plan:
        out += [kind, length & 0xFF, length >> 8]
    return out


def reply(ok, transferred, data, n=None):
    return le32(ok, transferred, len(data) if n is None else n) + bytes(data)


write("socket_reply", "vendor_in_short_reply", calls((VENDOR_IN, 10)) + list(reply(1, 3, [7, 8, 9])))
write("socket_reply", "refusal_then_bulk_read",
      calls((BULK_WRITE, 2), (BULK_READ, 64)) + list(reply(0, 0, []) + reply(1, 64, range(64))))
write("socket_reply", "oversized_count", calls((BULK_READ, 16)) + list(reply(1, 17, range(17))))
write("socket_reply", "huge_count", calls((BULK_READ, 512), (BULK_READ, 512)) + list(le32(1, 0, 0xFFFFFFFF)))
write("socket_reply", "flag_two", calls((VENDOR_OUT, 10), (VENDOR_IN, 10)) + list(reply(2, 10, [])))
write("socket_reply", "header_cut", calls((VENDOR_IN, 10)) + list(le32(1, 10)[:6]))
write("socket_reply", "data_cut", calls((BULK_READ, 512)) + list(le32(1, 512, 512) + bytes(100)))
write("socket_reply", "four_good_replies",
      calls((VENDOR_OUT, 10), (VENDOR_IN, 10), (BULK_WRITE, 2), (BULK_READ, 512))
      + list(reply(1, 10, []) + reply(1, 10, [1] + [0] * 9) + reply(1, 2, []) + reply(1, 512, [i & 255 for i in range(512)])))

# ---- readback: settings, address, calibration, flags, failing packet, stream
HIGH_SPEED, FAIL_READ, FAIL_WRITE = 1, 2, 4


def readback(name, t, address, calibration=0, flags=HIGH_SPEED, failing=0, pattern=range(256)):
    write("readback", name, t + le32(gray(address), calibration) + bytes([flags, failing]) + bytes(pattern))


readback("two_channel", trigger(), 5000)
readback("two_channel_address_last", trigger(), 10239, pattern=[1, 2, 3, 250, 255, 0])
readback("two_channel_address_first", trigger(), 0)
readback("address_out_of_range", trigger(), 10240)
readback("deep", trigger(deep=1), 30000)
readback("deep_full_speed", trigger(deep=1), 12345, flags=0)
readback("interleaved_ch1", trigger(mode=0, timebase=5, position=30), 100, calibration=13)
readback("interleaved_ch2_alternate", trigger(source=1, mode=3, timebase=3, position=100, alternate=1), 7, calibration=5)
readback("interleaved_deep_timebase_11", trigger(timebase=11, deep=1, position=0), 32767, calibration=20)
readback("alternate_two_channel_ch2", trigger(source=1, timebase=12, alternate=1), 4000)
readback("short_read", trigger(timebase=30), 1)
readback("position_above_100", trigger(mode=0, timebase=8, position=65535), 9)
readback("failing_packet", trigger(), 2000, flags=HIGH_SPEED | FAIL_READ, failing=39)
readback("failing_first_packet_full_speed", trigger(), 2000, flags=FAIL_READ, failing=0)
readback("failing_command", trigger(), 2000, flags=HIGH_SPEED | FAIL_WRITE)

# ---- processing: selector, record, scalars, samples ----------------------
FFT, GET_SAMPLES, FFT_BUFFER, CHANNEL_BUFFER = 0, 1, 2, 3
ramp = bytes(i & 255 for i in range(1024))


def fft_settings(window, points, vpd):
    return struct.pack("<4Hd", 0, window, points, 0, vpd)


for window in range(7):
    write("processing", "fft_window_%d" % window, [FFT] + list(fft_settings(window, 512, 0.5) + le32(128) + ramp))
write("processing", "fft_one_point_blackman", [FFT] + list(fft_settings(3, 1, 1.0) + le32(0) + ramp))
write("processing", "fft_odd_points", [FFT] + list(fft_settings(1, 5000, 2.0) + le32(200) + ramp))
write("processing", "fft_zero_points", [FFT] + list(fft_settings(1, 0, 2.0) + le32(200)))
for name, vpd in (("nan", float("nan")), ("infinite", float("inf")), ("huge", 1e300), ("negative", -0.5)):
    write("processing", "fft_scale_%s" % name, [FFT] + list(fft_settings(2, 300, vpd) + le32(255) + ramp))
for points in (1, 100, 2048, 4096, 5000, 32767, 32768):
    write("processing", "get_samples_%d" % points, [GET_SAMPLES] + list(le32(points) + ramp))
for position in (0, 50, 100, 101):
    write("processing", "fft_buffer_position_%d" % position,
          [FFT_BUFFER] + list(trigger(timebase=5, position=position) + le32(5) + ramp))
write("processing", "fft_buffer_one_channel", [FFT_BUFFER] + list(trigger(mode=0, timebase=5) + le32(5) + ramp))
write("processing", "fft_buffer_other_timebase", [FFT_BUFFER] + list(trigger(timebase=5) + le32(6) + ramp))
for tb in range(12):
    for mode in (0, 1, 2):
        write("processing", "channel_buffer_tb%d_mode%d" % (tb, mode),
              [CHANNEL_BUFFER] + list(trigger(timebase=tb, deep=10, position=37 + tb) + le32(mode) + ramp))
write("processing", "channel_buffer_copy_deep", [CHANNEL_BUFFER] + list(trigger(timebase=20, deep=0) + le32(0) + ramp))
write("processing", "channel_buffer_alternate", [CHANNEL_BUFFER] + list(trigger(timebase=2, alternate=1, position=100) + le32(1) + ramp))

# ---- display: selector, record or frame, style, colour, data -------------
DISPLAY_DATA, DRAW, GRID = 0, 1, 2


def frame(width, height, left, right, top, bottom):
    return struct.pack("<6H", width, height, left, right, top, bottom)


codes = struct.pack("<500H", *[(i * 7) % 320 for i in range(500)])
for deep, position in ((10, 50), (10, 0), (10, 100), (10, 300), (0, 50), (1, 100)):
    write("display", "display_data_code%d_pos%d" % (deep, position),
          [DISPLAY_DATA] + list(trigger(deep=deep, position=position) + ramp))
for style in (0, 1, 2):
    write("display", "draw_style%d" % style,
          [DRAW] + list(frame(600, 400, 50, 50, 20, 20) + le32(style) + struct.pack("<3H", 255, 128, 0) + codes))
write("display", "draw_margins_beyond_size",
      [DRAW] + list(frame(100, 50, 80, 80, 40, 40) + le32(1) + struct.pack("<3H", 1, 2, 3) + codes))
write("display", "draw_full_range", [DRAW] + list(frame(65535, 65535, 0, 0, 0, 0) + le32(1) + bytes(6) + codes))
write("display", "grid", [GRID] + list(frame(600, 400, 50, 50, 20, 20) + bytes(10)))
write("display", "grid_degenerate", [GRID] + list(frame(0, 0, 65535, 65535, 1, 1) + bytes(10)))

# ---- sim_request: config, then requests ------------------------------------
VENDOR, WRITE, READ = 0, 1, 2


def req(kind, length, step, record, data=b""):
    return bytes([kind, length & 0xFF, length >> 8, step]) + bytes(record) + bytes(data)


def control(direction, request, value=0):
    return bytes([direction, 2, 0, 0, request, 0, value & 0xFF, value >> 8, 0, 0])


PIPE0, PIPE1 = le32(0), le32(1)
mode1 = req(VENDOR, 10, 1, control(0, 0xB3), [0x0F, 3, 3, 3, 0, 0, 0, 0, 0, 0]) + req(VENDOR, 10, 1, control(1, 0xB2))


def command(*b):
    return mode1 + req(WRITE, len(b), 1, PIPE0, b)


sample_rate = [0x01, 0, 1 | 1 << 2 | 4 << 5, 2, 0xE8, 0xFF, 0x00, 0xEC, 0, 0, 0x07, 0]
session = (command(*sample_rate) + command(0x02, 0) + req(READ, 0, 200, b"")
           + command(0x06, 0) + req(READ, 512, 1, PIPE1)
           + command(0x05, 0) + b"".join(req(READ, 512, 1, PIPE1) for _ in range(40))
           + command(0x09, 0) + req(READ, 512, 1, PIPE1))
write("sim_request", "acquisition", [2] + list(session))
write("sim_request", "acquisition_full_speed", [3] + list(session))
records = (req(VENDOR, 72, 1, control(1, 0xA2, 0x08)) + req(VENDOR, 1, 1, control(0, 0xA2, 0x60), [5])
           + req(VENDOR, 17, 1, control(0, 0xB4), [0x22, 0, 0x32, 0, 0x20, 0x7F] + [0] * 11)
           + req(VENDOR, 17, 1, control(0, 0xB5), [0, 4, 8, 2, 0x20, 0x40, 0x10, 1] + [0] * 9)
           + req(VENDOR, 9000, 1, control(1, 0xA2, 0x08)))
write("sim_request", "stored_records_offsets_switches", [0] + list(records))
write("sim_request", "unknown_codes", [0] + list(req(3, 16, 1, le32(0x1234) + bytes(8)) + req(0x83, 4, 1, bytes(3))))
write("sim_request", "state_file", [0x80] + list(
    b"qvx-sim-state 1\ninstrument 0 identity 00 calibration 0b levels 4 02000c00\ninstrument 3 identity 03 calibration 00 levels 0\nend\n"))
scpi_lines = (b"*IDN?\n:CHAN1:SCAL 500mV;SCAL?\n:TIM:SCAL 2e-4;:TIM:SCAL?\n:TRIG:EDGE:SOUR CHAN2;LEV 0.25\n"
              b":WAV:SOUR CHAN1;FORM ASC;:WAV:PRE?;:WAV:DATA?\n:MEAS:FREQ? CHAN1\n:CHAN3:SCAL 1\n:SYST:ERR?\n")
write("remote_lines", "scpi_session", b"\x02" + scpi_lines)
write("remote_lines", "scpi_no_capture", b"\x00" + scpi_lines)
# Waits for a single ended each way (the fuzzer picks by the line's length).
write("remote_lines", "scpi_sync", b"\x02" + b":SING;*OPC?\n:SING;*OPC\n*ESR?\n:SING;*WAI;:WAV:DATA?\n"
      b":SING;*OPC?;:SING;*OPC?;*IDN?\n:SING;*WAI;:STOP;*OPC?\n*RST;*CLS;*OPC?\n:SING;*OPC? 1\n")
write("remote_lines", "scpi_malformed", b"\x02" + b":CHAN1::SCAL 1\n\"\n*\n:CHAN1:SCAL 1e999 MAHZ\n:a:b:c:d:e:f?\n" + b"FOO\n" * 20)
write("remote_lines", "bridge_session", b"\x03" + b"*IDN?\nRATES?\nDEPTHS?\n:C1:RANGE 8;:C1:OFFS -1;RATE 1e6\n"
      b"TRIG:SOU C2;TRIG:LEV 0.3;TRIG:DELAY 5e12\nSTART\nARMED?\nSINGLE\nSTOP\nEXIT\n")
write("remote_lines", "bridge_malformed", b"\x01" + b":C9:ON\n:C1:RANGE nan\nRATE -5\nTRIG:EDGE:DIR SIDEWAYS\n;;;\nx?\n")
