"""Paired runs for the Python bench drivers.

The measured program and its baseline run in pairs, one right after the
other, the order alternating from one pair to the next, so both meet the
same machine load. A row's figure is the median over the pairs with the
lowest and highest beside it. A run that lost results gives no speed ratio:
its pair is left out of the ratio, and the row says what it lost.
"""
import statistics


def spread(values, fmt="{:.3f}"):
    """'median (lowest-highest)' of the values, each with `fmt`."""
    if not values:
        return "none"
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def in_turns(index, measured, baseline):
    """Runs the pair `index`: measured first in even pairs, the baseline first
    in odd ones. Returns (measured result, baseline result)."""
    if index % 2 == 0:
        m = measured()
        return m, baseline()
    b = baseline()
    return measured(), b


def ratio(pairs, fmt="{:.3f}"):
    """The ratio of the pairs (measured, baseline, lost), `lost` naming what
    the pair lost ('' when nothing): the spread of measured / baseline over
    the pairs that lost nothing, then what the others lost; 'none - ' and what
    they lost when every pair lost something."""
    whole = [m / b for m, b, lost in pairs if not lost and b]
    lossy = [lost for _, _, lost in pairs if lost]
    if not whole:
        return "none - " + "; ".join(lossy)
    text = spread(whole, fmt)
    if lossy:
        text += f" over {len(whole)} whole pairs; left out: " + "; ".join(lossy)
    return text
