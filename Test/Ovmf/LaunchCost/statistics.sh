# Figures of sorted samples, one a line on stdin, for Tools/launch-cost.sh
# and its in-flash run (sourced, not run).

# count, median, p10, p90, min, max of sorted values; the percentiles by
# nearest rank, the median of an even count as the mean of the middle two.
summary() {
  awk '{ v[NR] = $1 }
       function rank(p,    r) { r = int(p * NR); if (r < p * NR) r++; return v[r < 1 ? 1 : r] }
       END { median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
             print NR, median, rank(0.10), rank(0.90), v[1], v[NR] }'
}
# A 95 % confidence interval of the median of sorted values, from their
# order alone: the values of rank n/2 - 0.98 sqrt(n) and 1 + n/2 + 0.98 sqrt(n).
median_interval() {
  awk '{ v[NR] = $1 }
       END { lo = int(NR / 2 - 0.98 * sqrt(NR)); hi = NR / 2 + 1 + 0.98 * sqrt(NR)
             if (hi > int(hi)) hi = int(hi) + 1
             if (lo < 1) lo = 1
             if (hi > NR) hi = NR
             print v[lo], v[hi] }'
}

# Mean and its 95 % confidence interval (1.96 standard errors) of values.
mean_interval() {
  awk '{ sum += $1; squares += $1 * $1 }
       END { mean = sum / NR; sd = NR > 1 ? sqrt((squares - NR * mean * mean) / (NR - 1)) : 0
             print mean, mean - 1.96 * sd / sqrt(NR), mean + 1.96 * sd / sqrt(NR) }'
}

# An awk function for the reports: commas(value), the value rounded to a
# whole number with a comma every three digits.
AWK_COMMAS='
  function commas(value,    text, sign) {
    text = sprintf("%.0f", value)
    sign = ""
    if (substr(text, 1, 1) == "-") { sign = "-"; text = substr(text, 2) }
    while (length(text) > 3 && match(text, /[0-9][0-9][0-9][0-9](,|$)/))
      text = substr(text, 1, RSTART) "," substr(text, RSTART + 1)
    return sign text
  }'
