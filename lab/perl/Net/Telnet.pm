# Net::Telnet stand-in for the khbench lab.
#
# The lab has no telnet server: the "power-control host" is the lab machine itself.
# This module offers the calls the generated power-control script makes (new, open,
# login, cmd, close) and runs the command given to cmd() locally, as the remote
# host's shell would, but without a shell: the command line is split at blanks and
# run directly, so nothing in it is interpreted.
#
# Lab environment:
#   KHLAB_POWER_HOST      when set, the only host name open() accepts
#   KHLAB_POWER_USER      when set, the only user login() accepts
#   KHLAB_POWER_PASSWORD  when set, the password login() requires
# As with the real module in its default error mode, every failure dies with a
# message (a refused login, an unknown host, a command that fails or times out).
# Passwords are never printed.
package Net::Telnet;

use strict;
use warnings;
use POSIX ();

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

    my $pid = CORE::open(my $output, '-|');
    return $self->_fail("cmd: cannot start $argv[0]: $!") unless defined $pid;
    if ($pid == 0) {
        CORE::open(STDERR, '>&', \*STDOUT);
        { exec { $argv[0] } @argv; }
        print "cannot run $argv[0]: $!\n";
        POSIX::_exit(127);
    }
    my @lines;
    my $timed_out = 0;
    {
        local $SIG{ALRM} = sub { $timed_out = 1; kill 'TERM', $pid; };
        alarm($self->{timeout}) if $self->{timeout};
        while (my $line = <$output>) {
            push @lines, $line;
        }
        alarm(0);
    }
    CORE::close($output);
    my $status = $?;
    return $self->_fail('command timed-out') if $timed_out;
    if ($status != 0) {
        my $code = $status >> 8;
        # Only the last line of the output (the error) is shown; the rest stays private.
        my ($last) = grep { /\S/ } reverse @lines;
        $last = '' unless defined $last;
        chomp $last;
        return $self->_fail("command $argv[0] failed with status $code: $last");
    }
    return wantarray ? @lines : 1;
}

sub close {
    my ($self) = @_;
    $self->{logged_in} = 0;
    $self->{host}      = undef;
    return 1;
}

1;
