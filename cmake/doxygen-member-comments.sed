# SPDX-License-Identifier: MIT
# Input filter for Doxygen: lets the headers' comments stay plain C.
# A percent sign before a letter (printf formats) would be taken for
# Doxygen's "no link" mark and dropped.
s/%([A-Za-z_])/%%\1/g
# A field or an enumerator is documented by a plain comment after it on its
# line, which Doxygen reads only when it opens with "/**<". Preprocessor
# lines, macro bodies and comment lines stay as they are.
\%^[[:space:]]*[#/*]% b
/\\$/ b
s%^([[:space:]]*[^[:space:]].*[^[:space:]][[:space:]]+)/\*([^*])%\1/**<\2%
