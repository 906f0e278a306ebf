# Net::Telnet stand-in for the khbench lab.
#
# The lab has no telnet server: the "power-control host" is the lab machine itself.
# This module offers the calls the generated power-control script makes (new, open,
# login, cmd, close) and runs the command given to cmd() locally, as the remote
# host's shell would, but without a shell: the command line is split at blanks and
# run directly, so nothing in it is interpreted. When the lab runs its simulated
# power-control host (KHLAB_POWER_HOST_SOCKET), the command goes there first: the
# host runs a python script given to its own interpreter without starting one and
# answers "local" for anything else, which then runs here as a process.
#
# The module loads no other module (perl starts once per power switch): the Unix
# socket is opened with the core socket calls and Linux's constants.
#
# Lab environment:
#   KHLAB_POWER_HOST_SOCKET  the simulated power-control host's socket (optional)
#   KHLAB_POWER_HOST      when set, the only host name open() accepts
#   KHLAB_POWER_USER      when set, the only user login() accepts
#   KHLAB_POWER_PASSWORD  when set, the password login() requires
# As with the real module in its default error mode, every failure dies with a
# message (a refused login, an unknown host, a command that fails or times out).
# Passwords are never printed.
package Net::Telnet;

use strict;

our $VERSION = '3.05_khlab';

sub new {
    my ($class, %args) = @_;
    my $self = {
        timeout   => defined $args{Timeout} ? $args{Timeout} : 10,
        prompt    => defined $args{Prompt} ? $args{Prompt} : '/[\$%#>] $/',
        host      => undef,
        logged_in => 0,
        errmode   => defined $args{Errmode} ? $args{Errmode} : 'die',
    };
    bless $self, $class;
    $self->open($args{Host}) if defined $args{Host};
    return $self;
}

sub _fail {
    my ($self, $text) = @_;
    if (ref $self->{errmode} eq 'CODE') {
        $self->{errmode}->($text);
        return;
    }
    return if $self->{errmode} eq 'return';
    die "Net::Telnet: $text\n";
}

sub timeout { my $self = shift; $self->{timeout} = shift if @_; return $self->{timeout}; }
sub prompt  { my $self = shift; $self->{prompt}  = shift if @_; return $self->{prompt}; }
sub errmode { my $self = shift; $self->{errmode} = shift if @_; return $self->{errmode}; }
sub host    { my $self = shift; return $self->{host}; }

sub open {
    my ($self, @args) = @_;
    my $host = @args == 1 ? $args[0] : {@args}->{Host};
    $host = $self->{host} unless defined $host;
    return $self->_fail('open: no host given') unless defined $host && length $host;
    my $expected = $ENV{KHLAB_POWER_HOST};
    if (defined $expected && length $expected && $host ne $expected) {
        return $self->_fail("unknown remote host: $host");
    }
    $self->{host}      = $host;
    $self->{logged_in} = 0;
    return 1;
}

sub login {
    my ($self, @args) = @_;
    my ($user, $password);
    if (@args == 2) {
        ($user, $password) = @args;
    } else {
        my %named = @args;
        ($user, $password) = ($named{Name}, $named{Password});
    }
    return $self->_fail('login: not connected') unless defined $self->{host};
    return $self->_fail('login: no user name') unless defined $user && length $user;
    my $expected_user = $ENV{KHLAB_POWER_USER};
    my $expected_password = $ENV{KHLAB_POWER_PASSWORD};
    if ((defined $expected_user && length $expected_user && $user ne $expected_user)
        || (defined $expected_password && length $expected_password
            && (!defined $password || $password ne $expected_password))) {
        return $self->_fail('login failed: access denied');
    }
    $self->{logged_in} = 1;
    return 1;
}

sub cmd {
    my ($self, @args) = @_;
    my $command = @args == 1 ? $args[0] : {@args}->{String};
    return $self->_fail('cmd: not logged in') unless $self->{logged_in};
    my @argv = split ' ', (defined $command ? $command : '');
    return $self->_fail('cmd: empty command') unless @argv;

    my @lines;
    my ($handled, $status) = $self->_on_power_host(\@argv, \@lines);
    $status = $self->_run_local(\@argv, \@lines) unless $handled;
    return unless defined $status;
    if ($status != 0) {
        # Only the last line of the output (the error) is shown; the rest stays private.
        my ($last) = grep { /\S/ } reverse @lines;
        $last = '' unless defined $last;
        chomp $last;
        # A die in the caller exits with the command's status, as when it ran as a process.
        $! = 0;
        $? = ($status & 0xff) << 8;
        return $self->_fail("command $argv[0] failed with status $status: $last");
    }
    return wantarray ? @lines : 1;
}

# The command on the lab's simulated power-control host: (1, its exit status) with
# the output in @$lines, (1, undef) on a failure, () when the host is not there or
# leaves the command to us.
sub _on_power_host {
    my ($self, $argv, $lines) = @_;
    my $path = $ENV{KHLAB_POWER_HOST_SOCKET};
    return () unless defined $path && length $path;
    my ($af_unix, $sock_stream) = (1, 1);    # Linux values
    socket(my $host, $af_unix, $sock_stream, 0) or return ();
    connect($host, pack('S', $af_unix) . $path . "\0") or return ();
    my $cwd = readlink('/proc/self/cwd');
    my $request = defined $cwd ? "cwd $cwd\n" : '';
    for my $name (qw(KHLAB_POWER_HOST KHLAB_POWER_USER KHLAB_POWER_PASSWORD KHLAB_SUPPLY_ADDRESS)) {
        $request .= "env $name=$ENV{$name}\n" if defined $ENV{$name};
    }
    $request .= "arg $_\n" for @$argv;
    $request .= "run\n";
    syswrite($host, $request) == length $request or return ();
    my ($status, $local);
    my $timed_out = 0;
    {
        local $SIG{ALRM} = sub { $timed_out = 1; die "timeout\n"; };
        alarm($self->{timeout}) if $self->{timeout};
        eval {
            while (my $line = <$host>) {
                chomp $line;
                if ($line =~ /^line (.*)$/s) {
                    push @$lines, "$1\n";
                } elsif ($line =~ /^exit (\d+)$/) {
                    $status = $1;
                    last;
                } elsif ($line eq 'local') {
                    $local = 1;
                    last;
                }
            }
        };
        alarm(0);
    }
    CORE::close($host);
    return (1, $self->_fail('command timed-out')) if $timed_out;
    return () if $local;
    return (1, $self->_fail('connection closed by the remote host')) unless defined $status;
    return (1, $status);
}

# The command as a process of this machine: its exit status, its output in @$lines.
sub _run_local {
    my ($self, $argv, $lines) = @_;
    my @argv = @$argv;
    my $pid = CORE::open(my $output, '-|');
    return $self->_fail("cmd: cannot start $argv[0]: $!") unless defined $pid;
    if ($pid == 0) {
        CORE::open(STDERR, '>&', \*STDOUT);
        { exec { $argv[0] } @argv; }
        print "cannot run $argv[0]: $!\n";
        CORE::exit(127);
    }
    my $timed_out = 0;
    {
        local $SIG{ALRM} = sub { $timed_out = 1; kill 'TERM', $pid; };
        alarm($self->{timeout}) if $self->{timeout};
        while (my $line = <$output>) {
            push @$lines, $line;
        }
        alarm(0);
    }
    CORE::close($output);
    my $status = $?;
    return $self->_fail('command timed-out') if $timed_out;
    # A command ended by a signal fails as a shell reports it (128 + the signal).
    return ($status & 127) ? 128 + ($status & 127) : $status >> 8;
}

sub close {
    my ($self) = @_;
    $self->{logged_in} = 0;
    $self->{host}      = undef;
    return 1;
}

1;
