/* C entry point of the emulated instrument, for test programs that use only the C API. */
#ifndef KVX_EMULATOR_H
#define KVX_EMULATOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the USB back end with a bus holding one emulated instrument.
   family: 0 (300 family) or 1 (500/600 family); serial/model may be NULL for defaults;
   usb3: 0 makes the instrument report a USB 2 link. Returns 0. */
int kvx_emulator_install(int family, const char* serial, const char* model, int usb3);
/* Temperature in degrees C that the installed instrument's board thermometers answer
   (25 unless set). Returns 0, or -1 without an installed instrument. */
int kvx_emulator_set_board_temperature(double celsius);
/* Board revision the installed instrument reports (takes effect at the next connect).
   Returns 0, or -1 without an installed instrument. */
int kvx_emulator_set_board_revision(int revision);
/* Each entry below returns 0, or -1 without an installed instrument of the family it
   names or for a value out of range.
   The board of a 500/600 instrument (family 1), read by the host at its next connect: the
   first of the next three calls gives the instrument the board a test bench has (revision
   6, high band, tracking generator, FPGA 3.120, no converter) in place of blank board
   registers, unless the instrument was installed with a board; each changes only its own
   part. */
/* Converter board: 0 (none), 18 or 32 (GHz); the module answers the board revision the
   host knows for it (1 for 18 GHz, 2 for 32 GHz). */
int kvx_emulator_set_converter(int ghz);
/* Tracking generator fitted (non-zero) or not (0). */
int kvx_emulator_set_tracking_generator(int fitted);
/* FPGA version major.minor (0 to 255 each) the board reports. Also for a 300 instrument
   (family 0), in its firmware-revision register; the host reads it at the next connect. */
int kvx_emulator_set_fpga_version(int major, int minor);
/* 300 instrument (family 0) only, at once: on (non-zero), the data endpoint carries the
   samples of the family's front-end signal model, which follow the front-end state the
   host writes, with an input tone of tone_dbm at the RF input (-INFINITY for none) at
   tone_adc_hz in the digitised band (0 to 56 MHz); calling again changes the tone. 0:
   the plain test signal again (the tone arguments are ignored). Give the model before
   connecting, so that it sees the whole front-end state. */
int kvx_emulator_set_signal_model300(int on, double tone_dbm, double tone_adc_hz);
/* Pace of the data stream, either family, at once: speed > 0 streams frames at that
   multiple of the instrument's own sample rate (1: real time; below 1 for a host that
   cannot keep up); 0 as fast as they are read (the default). */
int kvx_emulator_set_pace(double speed);
/* Restores the previous USB back end. */
void kvx_emulator_uninstall(void);

#ifdef __cplusplus
}
#endif

#endif
