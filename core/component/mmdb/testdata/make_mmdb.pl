#!/usr/bin/perl
# Writes a small MaxMind DB for tests: make_mmdb.pl <kind> <out.mmdb>
# kinds: maxmind, sing, sing-other (sing's layout with other codes), ulvi, geolite-asn,
# ipinfo-asn, other-asn
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

# Records of the "any" type take their type from the Perl value, so one database can hold
# texts, lists and maps side by side (the writer itself wants one type for every record).
{
  no warnings 'redefine';
  my $orig = \&MaxMind::DB::Writer::Serializer::store_data;
  *MaxMind::DB::Writer::Serializer::store_data = sub {
    my ($self, $type, $data, $member, @rest) = @_;
    if ($type eq 'any') {
      $type = ref $data eq 'ARRAY' ? 'array' : ref $data eq 'HASH' ? 'map' : 'utf8_string';
      $member = 'any' if $type eq 'array';
    }
    return $orig->($self, $type, $data, $member, @rest);
  };
}

my ($kind, $out) = @ARGV;
my %types = (
  'maxmind' => 'GeoLite2-Country', 'sing' => 'sing-geoip', 'sing-other' => 'sing-geoip',
  'ulvi' => 'Ulvi-geoip0',
  'geolite-asn' => 'GeoLite2-ASN', 'ipinfo-asn' => 'ipinfo generic_asn_free.mmdb',
  'other-asn' => 'Something-ASN',
);
my %keytypes = (
  country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string', asn => 'utf8_string', name => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => $types{$kind},
  languages => ['en'], description => { en => 'test' },
  map_key_type_callback => sub { $keytypes{ $_[0] } // 'utf8_string' },
  alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0,
  root_data_type => ($kind =~ /^sing/ || $kind eq 'ulvi') ? 'any' : 'map',
);
if ($kind eq 'maxmind') {
  $tree->insert_network('1.2.3.0/24', { country => { iso_code => 'CN' } });
  $tree->insert_network('2001:db8::/32', { country => { iso_code => 'US' } });
  $tree->insert_network('5.5.5.0/24', { country => { } });
} elsif ($kind eq 'sing') {
  $tree->insert_network('1.2.3.0/24', 'Cn');
  $tree->insert_network('2001:db8::/32', 'us');
  $tree->insert_network('7.7.7.0/24', 'a-region-with-a-long-name');
} elsif ($kind eq 'sing-other') {
  $tree->insert_network('1.2.3.0/24', 'Jp');
  $tree->insert_network('2001:db8::/32', 'de');
  $tree->insert_network('7.7.7.0/24', 'b-region-with-a-long-name');
} elsif ($kind eq 'ulvi') {
  $tree->insert_network('1.2.3.0/24', 'cn');
  $tree->insert_network('2001:db8::/32', ['us', 'ca']);
  $tree->insert_network('5.5.5.0/24', { x => 'y' });
  $tree->insert_network('6.6.6.0/24', ['jp', { x => 'y' }, 'kr']);
} elsif ($kind eq 'geolite-asn' || $kind eq 'other-asn') {
  $tree->insert_network('1.2.3.0/24',
    { autonomous_system_number => 13335, autonomous_system_organization => 'Cloudflare' });
} elsif ($kind eq 'ipinfo-asn') {
  $tree->insert_network('1.2.3.0/24', { asn => 'AS15169', name => 'Google' });
  $tree->insert_network('5.5.5.0/24', { asn => 'A', name => 'Short' });
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh;
