#!/usr/bin/perl
# Connects to a milter socket again and again, as an MTA does for each SMTP
# session: connect, negotiate (SMFIC_OPTNEG), quit. Runs for SECONDS, or
# makes COUNT connections when COUNT is given. Prints one line:
#   connections N refused N unanswered N slowest N
# refused: connect() failed; unanswered: no negotiation reply within 60 s;
# slowest: the longest wait in whole seconds from connect to reply. Needs
# nothing beyond perl-base.
#   perl milter_connect.pl SOCKET SECONDS [COUNT]
use strict;
use warnings;
use IO::Socket::UNIX;
use Socket qw(SOCK_STREAM);

my ($path, $seconds, $count) = @ARGV;
die "usage: $0 SOCKET SECONDS [COUNT]\n" unless defined $seconds;
$| = 1;

# Reads exactly $n bytes, or returns undef.
sub read_exactly {
    my ($fh, $n) = @_;
    my $buf = '';
    while (length $buf < $n) {
        my $got = sysread($fh, $buf, $n - length $buf, length $buf);
        return undef unless $got;
    }
    return $buf;
}

# One session; returns 'refused', 'unanswered' or the seconds waited.
sub session {
    my $started = time;
    my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => $path);
    unless ($s) {
        print STDERR "connect $path: $!\n";
        return 'refused';
    }
    # Version 6, every action, every protocol step offered, as Postfix does.
    my $optneg = 'O' . pack('NNN', 6, 0x1ff, 0x1fffff);
    my $reply;
    eval {
        local $SIG{ALRM} = sub { die "timeout\n" };
        alarm 60;
        syswrite($s, pack('N', length $optneg) . $optneg) or die "write: $!\n";
        my $len = read_exactly($s, 4);
        die "no reply\n" unless defined $len;
        my $body = read_exactly($s, unpack('N', $len));
        die "short reply\n" unless defined $body;
        $reply = substr($body, 0, 1);
        alarm 0;
    };
    alarm 0;
    if ($@ || !defined $reply || $reply ne 'O') {
        print STDERR "negotiation: ", ($@ || "reply '" . ($reply // '') . "'\n");
        close $s;
        return 'unanswered';
    }
    syswrite($s, pack('N', 1) . 'Q');
    close $s;
    return time - $started;
}

my ($made, $refused, $unanswered, $slowest) = (0, 0, 0, 0);
my $end = time + $seconds;
while (defined $count ? $made < $count : time < $end) {
    my $result = session();
    $made++;
    if ($result eq 'refused') {
        $refused++;
        select(undef, undef, undef, 0.1);
    } elsif ($result eq 'unanswered') {
        $unanswered++;
    } else {
        $slowest = $result if $result > $slowest;
    }
    select(undef, undef, undef, 0.02);
}
print "connections $made refused $refused unanswered $unanswered slowest $slowest\n";
