#!/usr/bin/env python3
"""Expected distance-to-fault set-up results, computed step by step from the set-up rules
(the searches walk every step and span as the rules state them). Writes
dtf_setup_expected.txt, which dtf_setup_test.cpp compares the library against.

Run: python3 dtf_setup_tables.py > dtf_setup_expected.txt
"""
import math

GRID = 500.0
HALF_C = 149896229.0
OPTIONS = [(201, 11, 11), (1001, 501, 202), (5001, 1501, 1501)]


def defaults():
    return dict(minDistance=3.0, maxDistance=1500.0, defaultMaxDistance=1500.0, minSpan=1e6, maxSpan=1e9,
                lowFreq=10e6, highFreq=7.5e9, freqStep=1e5, minCenter=10e6, maxCenter=1e9, byDistance=True,
                velocityFactor=0.0)


def finish(k, s, points):
    step_hz = 10.0 * s
    span_hz = 10.0 * (points - 1) * s
    max_distance = k / step_hz
    return dict(valid=True, points=points, stepHz=step_hz, spanHz=span_hz, maxDistance=max_distance,
                resolution=max_distance / (points - 1))


INVALID = dict(valid=False)


def option_by_distance(v, k, d, most, fewest):
    g = math.trunc(v['freqStep'] / 10)
    if g == 0:
        return INVALID
    max_span10 = math.trunc(v['maxSpan'] / 10)
    # step for the distance
    exact = k / d / 10
    s = max(math.trunc(exact / g + 0.5), 1) * g
    if s > math.trunc(exact) and s > g:
        s -= g
    d_reach = k / (10 * s)
    if d > d_reach:
        if s <= g:
            return INVALID
        s -= g
    if (most - 1) * s <= max_span10:
        return finish(k, s, most)
    if (fewest - 1) * s <= max_span10:
        return finish(k, s, max_span10 // s + 1)
    s2 = s - g
    while s2 >= g:
        for n in range(most, fewest - 1, -1):
            if (n - 1) * s2 <= max_span10:
                return finish(k, s2, n)
        s2 -= g
    return INVALID


def option_by_bandwidth(v, k, bandwidth, most, fewest):
    b10 = math.trunc(min(max(bandwidth, v['minSpan']), v['maxSpan']) / 10)
    g = math.trunc(v['freqStep'] / 10)
    if g == 0 or b10 < (fewest - 1) * g:
        return INVALID
    found = None
    span = b10
    while span >= (fewest - 1) * g and found is None:
        for n in range(most, fewest - 1, -1):
            if n <= 1:
                continue
            exact = span / (n - 1)
            s = max(math.trunc(exact / g + 0.5), 1) * g
            if s <= math.trunc(exact):
                found = (n, s)
                break
            if s > math.trunc(exact) and s > g:
                found = (n, s - g)
                break
        span -= g
    if found is None:
        return INVALID
    n, step = found
    points = n
    if (n - 1) * step != b10:
        s = step
        while True:
            s += g
            m = b10 // s + 1
            if m >= fewest:
                points, step = m, s
            else:
                break
    return finish(k, step, points)


def count(options):
    for i, o in enumerate(options):
        if not o['valid']:
            return i
    return 3


def centres(v, span):
    half = min(max(span, v['minSpan']), v['maxSpan']) / 2
    v['maxCenter'] = v['highFreq'] - half
    v['minCenter'] = v['lowFreq'] + half
    if v['minCenter'] >= v['maxCenter']:
        v['maxCenter'] = v['minCenter'] + 1e6


def answer(v, options, fc, index):
    n = count(options)
    if n == 0:
        out = [2, 0.0, 0.0, 0.0, v['minCenter'], v['maxCenter'], 0, 0]
        centres(v, 2.6e9)
        return out
    i = min(index, n - 1)
    o = options[i]
    out = [i, 2.5, o['resolution'], o['maxDistance'], fc - o['spanHz'] / 2, fc + o['spanHz'] / 2, o['points'], n]
    centres(v, o['spanHz'])
    return out


def by_distance(v, d, fc, vf, index):
    v['freqStep'] = GRID
    v['minSpan'] = max(10 * GRID, 1e6)
    k = vf * HALF_C
    options = [option_by_distance(v, k, d, most, q) for most, q, _ in OPTIONS]
    out = answer(v, options, fc, index)
    v['byDistance'] = True
    v['velocityFactor'] = vf
    v['maxDistance'] = min(v['defaultMaxDistance'], math.trunc(k / GRID))
    return out


def by_bandwidth(v, bw, fc, vf, index):
    k = vf * HALF_C
    step0 = max(k / 1500.0, GRID)
    v['freqStep'] = math.trunc(step0 / GRID + 0.5) * GRID
    v['minSpan'] = max(10 * v['freqStep'], 1e6)
    options = [option_by_bandwidth(v, k, bw, most, q) for most, _, q in OPTIONS]
    out = answer(v, options, fc, index)
    v['byDistance'] = False
    v['velocityFactor'] = vf
    v['maxDistance'] = min(v['defaultMaxDistance'], math.trunc(k / v['freqStep']))
    return out


def limits(v):
    max_distance = v['maxDistance'] if v['byDistance'] else min(
        v['defaultMaxDistance'], math.trunc(v['velocityFactor'] * HALF_C / 500.0))
    min_span = max(v['minSpan'], 1e6) if v['byDistance'] else v['minSpan']
    return [v['minDistance'], max_distance, min_span, v['maxSpan'], v['minCenter'], v['maxCenter']]


# kind, distance or bandwidth, centre, velocity factor, option index, usable range or None
CASES = [
    ('distance', 100.0, 1e9, 0.66, 0, None),
    ('distance', 100.0, 1e9, 0.66, 2, None),
    ('distance', 1000.0, 2e9, 0.8, 1, None),
    ('distance', 3.0, 3e9, 1.0, 2, None),
    ('distance', 10.0, 1e9, 0.5, 1, None),
    ('distance', 1500.0, 1e9, 0.66, 2, None),
    ('distance', 47.3, 4e9, 0.71, 9, None),
    ('distance', 250000.0, 1e9, 0.66, 0, None),
    ('distance', 100.0, 1e9, 0.66, 2, (1e7, 3e9)),
    ('distance', 20.0, 1e9, 0.66, 1, (1e7, 2e7)),
    ('bandwidth', 1e8, 1e9, 0.66, 0, None),
    ('bandwidth', 1e8, 1e9, 0.66, 1, None),
    ('bandwidth', 1e8, 1e9, 0.66, 2, None),
    ('bandwidth', 5e8, 2e9, 0.8, 1, None),
    ('bandwidth', 2e6, 1e9, 1.0, 0, None),
    ('bandwidth', 1e9, 3e9, 0.5, 2, None),
    ('bandwidth', 3e7, 1e9, 0.66, 2, None),
    ('bandwidth', 123456789.0, 2.5e9, 0.83, 1, (5e6, 4e9)),
]


def main():
    print('# Generated by dtf_setup_tables.py: kind value centre vf index fmin fmax | optionUsed constant'
          ' resolution maxDistance start stop points options | minDistance maxDistance minSpan maxSpan'
          ' minCenter maxCenter')
    for kind, value, fc, vf, index, usable in CASES:
        v = defaults()
        if usable:
            v['lowFreq'], v['highFreq'] = usable
            v['maxSpan'] = usable[1] - usable[0]
            v['minSpan'] = 1e6
        out = (by_distance if kind == 'distance' else by_bandwidth)(v, value, fc, vf, index)
        fmin, fmax = usable if usable else (0.0, 0.0)
        fields = [kind, repr(value), repr(fc), repr(vf), str(index), repr(fmin), repr(fmax), '|']
        fields += [repr(float(x)) if isinstance(x, float) else str(x) for x in out] + ['|']
        fields += [repr(float(x)) for x in limits(v)]
        print(' '.join(fields))


if __name__ == '__main__':
    main()
