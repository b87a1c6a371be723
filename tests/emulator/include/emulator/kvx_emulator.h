/* C entry point of the emulated instrument, for test programs that use only the C API. */
#ifndef KVX_EMULATOR_H
#define KVX_EMULATOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the USB back end with a bus holding one emulated instrument.
   family: 0 (300 family) or 1 (500/600 family); serial/model may be NULL for defaults;
   usb3: 0 makes the instrument report a USB 2 link. The process then plans its signal
   transforms by estimate, as the C++ test programs do (measuring each new length would
   stall the first acquisitions of a program for seconds). Returns 0. */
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
/* 500/600 instrument (family 1) only, at once: on (non-zero), the data endpoint carries the
   samples of the family's front-end signal model, which follow the gain stages, paths and
   internal sources the host sets: the 10 MHz source (seen at 10 MHz on the LF path), the
   112 MHz source (at the 28 MHz IF of the RF path tuned there) and the PRBS calibration
   source (a comb of lines at 112 MHz / 2047 or, in high resolution, 56 MHz / 16383),
   through the gain table below; each frame's status word carries the overrange bit. With
   its defaults a healthy instrument passes the power-on self tests and its alignment's
   measurements stay below full scale. An input tone of tone_dbm at the RF input (-INFINITY
   for none) lies at tone_adc_hz in the digitised band (0 to 56 MHz); calling again changes
   the tone and keeps the rest. 0: the plain test signal again (the tone arguments are
   ignored), and the sources and gains are the defaults at the next on. Give the model
   before connecting, so that it sees the whole front-end state; its samples replace the
   test tone that kvx_emulator_set_vna_reflection places. The model makes every sample: in
   a checking build a pace of 0.1 (kvx_emulator_set_pace) keeps the stream from outrunning
   the host. */
int kvx_emulator_set_signal_model500(int on, double tone_dbm, double tone_adc_hz);
/* Levels at the RF input (dBm) of the model's internal sources: the 10 MHz and 112 MHz CW
   sources and the PRBS chip stream (defaults -10, -20 and -14). -1 without the model on or
   for a level that is not finite. */
int kvx_emulator_set_sources500(double cw10MHz_dbm, double cw112MHz_dbm, double prbs_dbm);
/* The model's table of nominal gains (dB). The IF VGA gives its setting plus the deviation
   of its whole-dB step (index setting + 11, settings -11.5 to 20 dB), the IF attenuator
   minus its setting plus the deviation of its step (index floor(setting), 0 to 31.5 dB). */
typedef struct kvx_emulator_gains500 {
    double rf_path_db; /* RF input to ADC on the RF path, every variable stage at 0 dB */
    double lf_path_db; /* RF input to ADC on the LF path, step attenuator at 0 dB */
    double preamp_db; /* the preamplifier, when selected and enabled */
    double atten20dB_db; /* the 20 dB pad, when in */
    double atten10dB_db; /* the converter's 10 dB relay, when in */
    double if_vga_step_db[32];
    double if_atten_step_db[32];
} kvx_emulator_gains500;
/* Reads the table in force (the defaults until set), or replaces it; -1 without the model
   on, for a null pointer, or (set) for a gain that is not finite. Read, change a field and
   set, so the other fields keep their values. */
int kvx_emulator_get_gains500(kvx_emulator_gains500* gains);
int kvx_emulator_set_gains500(const kvx_emulator_gains500* gains);
/* 500/600 instrument (family 1) only, at once: the VNA bridge's reflection path answers
   re + j im times the reference tone. The data endpoint then carries the plain test tone,
   8,000 counts peak at tone_adc_hz (0 to 56 MHz) in the digitised band, which the bridge
   scales and turns while the host selects the reflection path; and register writes take
   effect as the instrument's sequencer runs them (pauses in the register stream hold the
   writes after them, a stamp captures the sample a write took effect at), so the bridge
   switches inside one record as the one-port measurement expects. A measurement at
   frequency f looks for the tone at the centre frequency at the sampled IF
   (GetCenterFrequencyAtSampledIF, with the instrument tuned to f) plus the generator's
   offset (GetTgFreq minus f, with the generator enabled and set to f). Calling again
   changes the ratio and the tone; the pacing stays until kvx_emulator_uninstall. Without
   a fitted tracking generator the host runs no VNA measurement. -1 also for a ratio that
   is not finite. */
int kvx_emulator_set_vna_reflection(double re, double im, double tone_adc_hz);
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
