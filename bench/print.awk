# What a sysop might write instead of kelvora's Print: the heading and every
# entry in the entry layout, CR LF line ends. -v out=PATH -v date=TEXT
function pad(s, w) { return sprintf("%-" w "s", s) }
BEGIN {
    printf "                   Ostrevane\r\n" >> out
    printf "                         A shared list of bulletin boards\r\n" >> out
    printf "                         printed for the caller\r\n\r\n" >> out
    printf "Printed %s\r\n\r\n\r\n", date >> out
}
{
    sub(/\r$/, "")
    f[n % 11] = $0 " "
    n++
    if (n % 11 == 0) {
        printf "\r\n\r\nName:     %s          Phone:  %s\r\n", pad(f[0], 20), pad(f[1], 20) >> out
        printf "Software: %s          OS:     %s\r\n", pad(f[5], 20), pad(f[4], 20) >> out
        printf "Hours:    %s          Baud:   %s\r\n", pad(f[3], 20), pad(f[2], 7) >> out
        printf "Sysop:    %sVoice:  %s", pad(f[8], 30), pad(f[10], 15) >> out
        printf "\r\nComments: %s\r\n          %s\r\n", pad(f[6], 65), pad(f[7], 65) >> out
    }
}
