#!/usr/bin/perl
# Driver of the SFL project for &SFL_AUTO_DEVICE_NAME&, generated from the
# installation's sfl_win.pl template. It compiles the project in the folder of
# this script with the design suite's shell; the image appears as
# &SFL_AUTO_PROJECT_NAME&.sof there (or in output/). The exit status is 0 once
# the compiler has run, whatever it decided; a missing image is a compilation
# error. It is non-zero only when the driver itself cannot do its work.
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Basename qw(dirname);

my $project = "&SFL_AUTO_PROJECT_NAME&";
my $folder  = dirname(abs_path($0));
chdir $folder or die "Cannot enter the project folder $folder: $!\n";

# Tool settings of this project, one per line of the project's settings file.
# Settings are separated by blanks or ';' in the text below.
my $settings = "SFL_PROJECT=ON&SFL_AUTO_INI_VAR&&SFL_AUTO_ENABLE_ADVANCED_DEV_INI&";
open(my $ini, '>', "$project.settings") or die "Cannot write $project.settings: $!\n";
foreach my $setting (split /[;\s]+/, $settings) {
    print $ini "$setting\n" if length $setting;
}
close($ini) or die "Cannot write $project.settings: $!\n";

$| = 1;
print "Compiling SFL project $project for &SFL_AUTO_DEVICE_NAME&\n";
my $status = system('orvant_sh', '-t', "$project.tcl");
die "Cannot run orvant_sh: $!\n" if $status == -1;
print "orvant_sh ended with status " . ($status >> 8) . "\n" if $status != 0;
exit 0;
