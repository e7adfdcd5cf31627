/*
 * Writes the endpoint's region and keys into two files once, then starts the aws command for each
 * run with its environment pointing at them. Both files use the default profile, so no run has to
 * name one.
 */
#include "testing/s3/aws_cli.h"

#include "testing/child_process.h"

AwsCli::AwsCli(const S3TestEndpoint& endpoint) : endpoint_(endpoint) {
  dir_.Write("config", "[default]\nregion = " + endpoint.region + "\n");
  dir_.Write("credentials", "[default]\naws_access_key_id = " + endpoint.access_key +
                                "\naws_secret_access_key = " + endpoint.secret_key + "\n");
}

bool AwsCli::Installed() { return ChildProcess::InPath("aws"); }

int AwsCli::Run(const std::vector<std::string>& args, std::string* out) const {
  if (!Installed()) {
    if (out) {
      *out =
          "aws (awscli) is not installed; scripts/setup.sh reports it missing and installs "
          "Debian's awscli when it can";
    }
    return -1;
  }
  ChildProcess::Spec spec;
  // The global options come first and the caller's words, starting with the service name, follow
  // them.
  spec.argv = {"aws", "--endpoint-url", endpoint_.Url()};
  if (!endpoint_.ca_file.empty())
    spec.argv.insert(spec.argv.end(), {"--ca-bundle", endpoint_.ca_file});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"AWS_CONFIG_FILE=" + dir_.Path("config"),
              "AWS_SHARED_CREDENTIALS_FILE=" + dir_.Path("credentials"),
              "AWS_EC2_METADATA_DISABLED=true",
              "AWS_PAGER=", "AWS_DEFAULT_REGION=" + endpoint_.region};
  // Variables such as AWS_PROFILE or AWS_ACCESS_KEY_ID in the caller's environment would otherwise
  // take precedence over the files.
  spec.env_drop_prefixes = {"AWS_"};
  return ChildProcess::Run(spec, out, true);
}
