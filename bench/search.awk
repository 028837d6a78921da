# What a sysop might write instead of kelvora's Search: entries of eleven
# lines, one field folded to lower case, a substring test, the entry layout
# and the pause text for each match. -v field=N (1-11) -v string=S
function pad(s, w) { return sprintf("%-" w "s", s) }
{
    sub(/\r$/, "")
    f[n % 11] = $0 " "
    n++
    if (n % 11 == 0) {
        v = tolower(f[field - 1])
        if (index(v, tolower(string))) {
            f[field - 1] = v
            printf "\r\n\r\nName:     %s          Phone:  %s\r\n", pad(f[0], 20), pad(f[1], 20)
            printf "Software: %s          OS:     %s\r\n", pad(f[5], 20), pad(f[4], 20)
            printf "Hours:    %s          Baud:   %s\r\n", pad(f[3], 20), pad(f[2], 7)
            printf "Sysop:    %sVoice:  %s", pad(f[8], 30), pad(f[10], 15)
            printf "\r\nComments: %s\r\n          %s\r\n", pad(f[6], 65), pad(f[7], 65)
            printf "\r\n  Hit any key to continue or \"Q\" to quit"
        }
    }
}
